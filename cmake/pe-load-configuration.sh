#!/usr/bin/env bash
# Points the load configuration entry of a 64-bit PE image's data directory at the structure
# _load_config_used (app/process_hardening_windows.cpp). Windows reads the dependent-load flag from
# there; GNU ld up to this binutils (2.40) leaves the entry empty. Run after linking.
# Usage: pe-load-configuration.sh NM OBJDUMP IMAGE.exe (the cross binutils)
set -euo pipefail
nm=$1
objdump=$2
image=$3
fail() { echo "pe-load-configuration: $image: $*" >&2; exit 1; }

number() { od -An -t"u$2" -j "$1" -N"$2" "$image" | tr -d ' \n'; }
put_u32() {
  local bytes
  bytes=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24 & 255)))
  printf "$bytes" | dd of="$image" bs=1 seek="$1" conv=notrunc status=none
}

header=$(number 60 4)            # e_lfanew
optional=$((header + 24))         # after "PE\0\0" and the file header
[ "$(number "$optional" 2)" = 523 ] || fail "not a 64-bit PE image"  # magic 0x20b
image_base=$(number $((optional + 24)) 8)
[ "$(number $((optional + 108)) 4)" -gt 10 ] || fail "its data directory has no load configuration entry"
entry=$((optional + 112 + 10 * 8))

address=$("$nm" "$image" | awk '$3 == "_load_config_used" { print $1 }')
[ -n "$address" ] || fail "it has no _load_config_used"
rva=$((0x$address - image_base))
# The structure's own first field is its size; find it in the file through the section table.
offset=""
while read -r index name size vma lma file_offset _; do
  [[ $index =~ ^[0-9]+$ ]] || continue
  start=$((0x$vma - image_base))
  if ((rva >= start && rva < start + 0x$size)); then
    offset=$((0x$file_offset + rva - start))
    break
  fi
done < <("$objdump" -h "$image")
[ -n "$offset" ] || fail "_load_config_used lies in no section"
size=$(number "$offset" 4)

current=$(number "$entry" 4)
[ "$current" = 0 ] || [ "$current" = "$rva" ] || fail "it already has another load configuration"
put_u32 "$entry" "$rva"
put_u32 $((entry + 4)) "$size"
