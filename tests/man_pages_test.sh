#!/usr/bin/env bash
# The manual pages render with Debian's man tools without a single warning, and say what they are.
set -euo pipefail
pages="$1"
status=0
for page in "$pages"/CheckKRS.1 "$pages"/krsdrive.1; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about $page:"; echo "$warnings"; status=1
  fi
  rendered=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
  if [ -n "$rendered" ]; then
    echo "FAIL: man -l complains about $page:"; echo "$rendered"; status=1
  fi
  name=$(basename "$page" .1)
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b | expand)
  if ! grep -q "^NAME" <<<"$text" || ! grep -q "^SEE ALSO" <<<"$text"; then
    echo "FAIL: $page renders no NAME or SEE ALSO section"; status=1
  fi
  # Lines that do not fit 80 columns would be cut or wrapped badly on a terminal.
  wide=$(awk 'length > 80' <<<"$text")
  if [ -n "$wide" ]; then
    echo "FAIL: $name renders lines wider than 80 columns:"; echo "$wide"; status=1
  fi
done
# Every console line of CheckKRS is explained in its page.
checkkrs=$(MANWIDTH=200 man -l "$pages/CheckKRS.1" 2>/dev/null | col -b | tr -s ' ')
while IFS= read -r line; do
  if ! grep -qF -- "$line" <<<"$checkkrs"; then echo "FAIL: CheckKRS.1 does not explain: $line"; status=1; fi
done <<'LINES'
Exit with no error!
Exit error status: 0x
KRS matches, sync is not needed!
Alert - KRS mis-match has been found, ret =
Alert - AutoBoot Slots do not match!
AutoBoot Slots match!
KRS has been synced from mirror to SMBR, status 0x
KRS has been synced from SMBR to mirror, status 0x
mis-match in DIR:
mis-match in DATA:
Dumping address 0x
Please collect dump file with extension of .krs!
Invalid attribute type for --modifyAttr, cannot be 0.
is set to
successfully.
Fail to read Attr(0x
: insufficient memory
too many errors to display
LINES
exit $status
