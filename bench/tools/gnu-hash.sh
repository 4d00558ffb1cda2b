#!/bin/sh
# The tree hash's nearest in GNU tools: gnu-hash.sh DIR lists each entry's
# type letter, permission bits, size (not a directory's) and path below DIR,
# sorts the lines in byte order and prints their CRC (cksum). The same
# fields as tools.h's hash, but another function of them: its result is
# never compared with the others'.
find "$1" \( -type d -printf 'd %m %P\0' \) -o -printf '%y %m %s %P\0' | LC_ALL=C sort -z | cksum
