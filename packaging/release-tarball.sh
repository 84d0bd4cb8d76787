#!/bin/sh
# Makes the release tarball of a commit (a tag vX.Y.Z, or HEAD) with git
# archive: vexbid-X.Y.Z.tar.gz in FOLDER, every file under vexbid-X.Y.Z/,
# X.Y.Z being the version that commit's CMakeLists.txt gives project().
# A tag must name that version. Prints the tarball's path.
#   packaging/release-tarball.sh [COMMIT [FOLDER]]
set -eu
commit=${1:-HEAD}
folder=${2:-.}
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(git -C "$top" show "$commit:CMakeLists.txt" |
          sed -n 's/^project(vexbid VERSION \([0-9][0-9.]*\) .*/\1/p')
[ -n "$version" ] || { echo "$commit: CMakeLists.txt names no version in project()" >&2; exit 1; }
case $commit in
v*) [ "$commit" = "v$version" ] || { echo "tag $commit is of version $version" >&2; exit 1; } ;;
esac
tarball=$folder/vexbid-$version.tar.gz
git -C "$top" archive --format=tar.gz --prefix="vexbid-$version/" "$commit" >"$tarball"
echo "$tarball"
