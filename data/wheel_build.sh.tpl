
set -e
manylinux-interpreters ensure "{tag}"
PATH="/opt/python/{tag}/bin:$PATH"
cd /src
{restore_owner}{setup}
rm -rf build/
python -m pip install   --upgrade   --extra-index-url="{extra_index_url}"   build
python -m build --wheel {pure_wheel_option}
{repair}
{remove_unrepaired}
{move_repaired}
rm -rf wheelhouse/
