#!/bin/sh
# The version is written once, in CMakeLists.txt's project(); the latest
# entries of the changelogs must be that version: NEWS's first release, and
# debian/changelog's first upstream version (its Debian revision and any
# epoch aside).
#   version_test.sh SOURCE VERSION
set -eu
source=$1
version=$2
news=$(sed -n 's/^\* Noteworthy changes in release \([^ ]*\) .*/\1/p' "$source/NEWS" | head -n 1)
[ "$news" = "$version" ] || { echo "NEWS: the latest release is '$news', not $version"; exit 1; }
first=$(head -n 1 "$source/debian/changelog")
debian=$(echo "$first" | sed -n 's/^vexbid (\([^)]*\)) .*/\1/p')
upstream=${debian#*:}
upstream=${upstream%-*}
[ "$upstream" = "$version" ] ||
    { echo "debian/changelog: the latest entry, '$first', is not of version $version"; exit 1; }
