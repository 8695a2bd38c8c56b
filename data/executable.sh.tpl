{prelude}
cd /src
{restore_owner}{setup}
mkdir -p build/ dist/
python -m pip install   --upgrade   --root-user-action=ignore   --extra-index-url="{extra_index_url}"   nuitka[onefile]
python -m pip install   --upgrade   --root-user-action=ignore   --extra-index-url="{extra_index_url}"   --editable   .
python -m nuitka {compiler_options}{package_directory}
