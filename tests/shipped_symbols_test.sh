#!/usr/bin/env bash
# What only tests, fuzz targets and krsdrive's dry runs need is not in the shipped CheckKRS: no
# drive held in memory and no test hook. The symbols are read with nm, so the test first makes
# sure the tool's own drive code does show up in them.
set -euo pipefail
program="$1"
symbols=$(nm -C "$program")
status=0
for wanted in 'imagedrive::FolderSource' 'imagedrive::ImageDrive::SectorWrite'; do
  if ! grep -qF -- "$wanted" <<<"$symbols"; then
    echo "FAIL: nm shows no $wanted in $program: the check below would prove nothing"; status=1
  fi
done
for unwanted in MemorySource MemoryImageStore DriveFiles ReadDriveFiles ServeDrive WithDirectoryReadHook \
                HookedStore ForTests InMemory; do
  found=$(grep -F -- "$unwanted" <<<"$symbols" || true)
  if [ -n "$found" ]; then
    echo "FAIL: $program holds $unwanted:"; echo "$found"; status=1
  fi
done
exit $status
