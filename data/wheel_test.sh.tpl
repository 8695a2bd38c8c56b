{prelude}
cd /src
{setup}
pip install   --root-user-action=ignore   --extra-index-url="{extra_index_url}"   "{wheel}"[test]
git config --global user.email '{git_email}'
git config --global user.name "Test Runner"
git config --global init.defaultBranch trunk
mkdir -p /tmp/test
cd /tmp/test;
cp -r /src/tests .
python -m pytest -vv tests
