#!/usr/bin/env python3
"""Writes the seed inputs of the check and dump fuzz targets (the drive encoding of fuzz_drive.h)
into fuzz/corpus/check and fuzz/corpus/dump, and those of the import target (dump files, as
import_fuzz.cpp reads them) into fuzz/corpus/import. Run from anywhere; these files are rewritten, the
others there (inputs the fuzzer found, named for what they show) are left as they are."""
import os
import struct

NAMES = ["ABOOT001DBK", "KEYFILE1DBK", "KEYFILE2DBK", "ABOOT001dbk",
         "ABOOT001TXT", "KRSDIR00DIR", "USER0001DBK", "ABOOT002DBK"]
OWN = "own"  # entry 0's secStart: the directory's own sector


def entry(flags, name, sec, size):
    out = bytes([flags])
    if isinstance(name, int):
        out += bytes([name])
    else:
        raw = name.encode("latin-1")
        assert len(raw) == 11
        out += b"\x80" + raw
    if sec == OWN:
        out += b"\xfe"
    elif sec < 0xFE:
        out += bytes([sec])
    else:
        out += b"\xff" + struct.pack("<Q", sec)
    if size % 16 == 0 and size // 16 < 0xFD:
        out += bytes([size // 16])
    elif size <= 0xFFFF:
        out += b"\xfd" + struct.pack("<H", size)
    elif size >= 0xFFFFFF00:
        out += b"\xfe" + bytes([0xFFFFFFFF - size])
    else:
        out += b"\xff" + struct.pack("<I", size)
    return out


def directory(entries):
    return bytes([len(entries)]) + b"".join(entries)


def header(sync=False, value=0, verbose=False, log=False, datastore=0, identity=0, disk=64, smbr=64,
           mirror_dir=2, smbr_dir=0, fault=None, fill=0):
    mode = int(sync) | int(verbose) << 1 | int(log) << 2 | datastore << 3
    op, call, how = fault if fault else (15, 0, 0)
    return bytes([mode, value & 0xFF, identity, disk, smbr, mirror_dir, smbr_dir, op, call, how, fill])


def put(image, sector, data, offset16=0):
    return bytes([(offset16 << 3) | (image << 2) | 0, sector, len(data)]) + data


def copy(src, dst, first, target, sectors):
    return bytes([(dst << 3) | (src << 2) | 1, first, target, sectors])


def fill(image, sector, sectors, value):
    return bytes([(image << 2) | 2, sector, sectors, value])


DISK, SMBR = 0, 1
COPY = 40 * 512  # entry 1: the whole copy, 40 sectors


def demo_dirs(mirror_extra=(), smbr_extra=(), mirror_len=None, smbr_len=None, mirror_e1=(0, COPY), smbr_e1=(0, COPY)):
    """The demo-like pair: mirror directory at sector 2, SMBR directory at sector 0, the copies from
    sector 0, the auto-boot slots and one key file in each."""
    m = [entry(0x84, 0, 10, 600), entry(0x84, 1, 14, 512)] + list(mirror_extra)
    s = [entry(0x84, 0, 8, 600), entry(0x84, 1, 12, 512)] + list(smbr_extra)
    mirror = [entry(0x80, 5, OWN, mirror_len if mirror_len is not None else 32 * (len(m) + 2)),
              entry(0x80, 4, *mirror_e1)] + m
    smbr = [entry(0x80, 5, OWN, smbr_len if smbr_len is not None else 32 * (len(s) + 2)),
            entry(0x80, 4, *smbr_e1)] + s
    return directory(mirror) + directory(smbr)


# Key-file data: the auto-boot slots and the key file, the same in both copies.
SAME_DATA = (put(DISK, 10, bytes(range(200))) + put(DISK, 11, b"slot two" * 10) + put(DISK, 14, b"key!" * 60)
             + copy(DISK, SMBR, 10, 8, 2) + copy(DISK, SMBR, 14, 12, 1))

CHECK = {
    "demo_match": header() + demo_dirs() + SAME_DATA,
    "demo_match_sync": header(sync=True) + demo_dirs() + SAME_DATA,
    "dir_mismatch_to_smbr": header(sync=True, verbose=True) + demo_dirs(
        mirror_extra=[entry(0x84, 2, 20, 100)], smbr_extra=[entry(0x80, 2, 20, 96)]) + SAME_DATA,
    "data_mismatch_to_mirror": header(sync=True, value=-3, verbose=True) + demo_dirs() + SAME_DATA
    + put(SMBR, 12, b"other key"),
    "data_mismatch_to_smbr_logged": header(sync=True, log=True, fill=0x33) + demo_dirs() + SAME_DATA
    + put(DISK, 10, b"new slots"),
    "keyfile_on_directory": header(sync=True, value=1) + demo_dirs(
        mirror_extra=[entry(0x84, 6, 2, 64)], smbr_extra=[entry(0x84, 6, 30, 64)]) + SAME_DATA
    + put(SMBR, 30, b"not the directory"),
    "keyfile_past_copy": header(sync=True) + demo_dirs(
        mirror_extra=[entry(0x84, 6, 30, 64)], smbr_extra=[entry(0x84, 6, 50, 64)]) + SAME_DATA
    + put(DISK, 30, b"data"),
    # The largest size whose buffers are still taken (just under 4 GiB each); the read then fails.
    "keyfile_size_just_allocated": header(sync=True) + demo_dirs(
        mirror_extra=[entry(0x84, 6, 20, 0xFFFFFE00)], smbr_extra=[entry(0x84, 6, 20, 0xFFFFFE00)]) + SAME_DATA,
    "length_near_2_32": header(sync=True) + demo_dirs(mirror_len=0xFFFFFFFA) + SAME_DATA,
    "length_past_image": header(sync=True, value=1, disk=4) + demo_dirs(mirror_len=0x1000) + SAME_DATA,
    "keyfile_size_near_2_32": header(sync=True) + demo_dirs(
        mirror_extra=[entry(0x84, 6, 20, 0xFFFFFE01)], smbr_extra=[entry(0x84, 6, 20, 0xFFFFFE01)]) + SAME_DATA,
    "duplicate_names_to_smbr": header(sync=True) + demo_dirs(
        mirror_extra=[entry(0x84, 1, 16, 512), entry(0x80, 1, 17, 32)]) + SAME_DATA + put(DISK, 16, b"second"),
    "duplicate_names_to_mirror": header(sync=True, value=1) + demo_dirs(
        mirror_extra=[entry(0x84, 1, 16, 512)], smbr_extra=[entry(0x84, 1, 18, 512)]) + SAME_DATA,
    "entry0_synced": header(sync=True) + directory([entry(0x80, 0, OWN, 96), entry(0x80, 4, 0, COPY), entry(0x84, 1, 10, 32)])
    + directory([entry(0x80, 0, OWN, 128), entry(0x80, 4, 0, COPY), entry(0x84, 1, 10, 32), entry(0x84, 2, 11, 32)]),
    "directories_at_sector_0": header(sync=True, value=1, mirror_dir=0) + demo_dirs() + SAME_DATA + put(SMBR, 8, b"x"),
    "entry0_elsewhere": header(sync=True) + directory([entry(0x80, 5, 1, 96), entry(0x80, 4, 0, COPY), entry(0x80, 0, 10, 32)])
    + directory([entry(0x80, 5, 3, 96), entry(0x80, 4, 0, COPY), entry(0x80, 0, 10, 64)]),
    "write_fault": header(sync=True, fault=(6, 1, 0)) + demo_dirs(
        mirror_extra=[entry(0x84, 2, 20, 100)], smbr_extra=[entry(0x80, 2, 20, 96)]) + SAME_DATA,
    "null_directory": header(fault=(4, 2, 1)) + demo_dirs() + SAME_DATA,
    "missing_in_smbr": header(sync=True) + demo_dirs(mirror_extra=[entry(0x84, 7, 20, 16)]) + SAME_DATA,
    "far_directory_sector": header(smbr_dir=0xF5) + demo_dirs(),
    "edrive": header(identity=0x10) + demo_dirs(),
    "raw_names_and_sectors": header(sync=True) + directory([
        entry(0x80, 5, OWN, 128), entry(0x80, 4, 0, COPY), entry(0x84, "abc\x00\x00\x00\x00\x00DBK", 12, 1),
        entry(0x84, 0, 1 << 40, 512)]) + directory([
        entry(0x80, 5, OWN, 128), entry(0x80, 4, 0, COPY), entry(0x84, "abc\x00\x00\x00\x00\x00DBK", 9, 1),
        entry(0x84, 0, 20, 512)]),
}

DUMP = {
    "demo": header(datastore=1) + demo_dirs() + SAME_DATA + bytes([3 | 5 << 2, 1]),
    "no_datastore": header() + demo_dirs() + SAME_DATA,
    "short_datastore": header(datastore=2) + demo_dirs(),
    "smbr_sector_low_bits": header(datastore=1) + demo_dirs(smbr_e1=(1 << 32 | 4, 0x1000)) + SAME_DATA,
    "partial_sector": header(datastore=3) + demo_dirs(mirror_e1=(5, 0x3FF), smbr_e1=(0, 0x1FF)),
    "extent_past_image": header(datastore=1, disk=20) + demo_dirs(mirror_e1=(10, 0x2000)),
    "extent_near_2_32": header(datastore=1, log=True) + demo_dirs(mirror_e1=(0, 0xFFFFFFFF)),
    "sector_wraps": header(datastore=1) + demo_dirs(mirror_e1=(0xFFFFFFFFFFFFFFFF, 0x400)),
    "ds_fault": header(datastore=1, fault=(8, 0, 0)) + demo_dirs(),
    "one_entry_directory": header(datastore=1) + directory([entry(0x80, 5, OWN, 20)]) + directory([entry(0x80, 5, OWN, 33)]),
}


# ---- import: dump files ----

def raw_entry(flags, sec, size, name="KRS     DIR"):
    return bytes([flags]) + name.encode("latin-1") + struct.pack("<QI", sec, size) + bytes(8)


def dump_dir(copy_start, dir_at, sectors, extra=(), length=None, whole_size=None):
    """A directory at sector dir_at of a dump of sectors sectors of a copy from copy_start."""
    entries = [raw_entry(0x80, copy_start + dir_at, 0, "KRS     DIR"),
               raw_entry(0x80, copy_start, whole_size if whole_size is not None else sectors * 512, "KRS     IMG")]
    entries += list(extra)
    size = length if length is not None else 32 * len(entries)
    entries[0] = raw_entry(0x80, copy_start + dir_at, size, "KRS     DIR")
    return b"".join(entries)


def import_input(mirror, smbr=b"", options=0, mirror_sectors=16, mirror_at=2, smbr_sectors=16, smbr_at=2):
    return bytes([options, mirror_sectors, mirror_at, smbr_sectors, smbr_at]) + struct.pack("<H", len(mirror)) + mirror + smbr


GOOD = dump_dir(100, 2, 16, [raw_entry(0x84, 105, 600, "ABOOT001DBK"), raw_entry(0x80, 115, 512, "USER0001DBK")])
# A sector before the directory that places itself but whose entry 1 disagrees, then the directory.
DECOY = dump_dir(100, 1, 3, length=64).ljust(512, b"\0") + GOOD
# Every sector a directory whose walk runs on to the last entry, which lies outside the copy.
HOSTILE = b"".join(raw_entry(0x80, 1000 + s, (8 - s) * 512) + raw_entry(0x80, 1000, 8 * 512) + raw_entry(0x80, 0, 0) * 14
                   for s in range(8))[:-32] + raw_entry(0x80, 5, 512)
TOP = (1 << 64) - 3

IMPORT = {
    "good": import_input(GOOD, GOOD),
    "good_with_datastore": import_input(GOOD, options=1 | 8),
    "datastore_short": import_input(GOOD, options=1 | 2 | 8),
    "datastore_long": import_input(GOOD, options=1 | 4 | 8),
    "decoy_before_directory": import_input(DECOY, GOOD, mirror_at=1),
    "entry_past_copy": import_input(GOOD, dump_dir(100, 2, 16, [raw_entry(0x80, 115, 513, "USER0001DBK")])),
    "entry1_longer_than_file": import_input(GOOD, dump_dir(100, 2, 16, whole_size=17 * 512)),
    "entry1_partial_sector": import_input(dump_dir(100, 2, 16, whole_size=16 * 512 + 0x1FF), GOOD),
    "directory_past_end": import_input(dump_dir(100, 2, 16, length=0xFFFFFFFF), GOOD),
    "directory_in_last_sector": import_input(dump_dir(7, 15, 16), GOOD, mirror_at=15),
    "file_partial_sector": import_input(GOOD, GOOD, options=16),
    "file_longer_than_any_dump": import_input(GOOD, GOOD, options=32),
    "empty_file": import_input(b"", GOOD, mirror_sectors=0),
    "copy_past_image_limit": import_input(dump_dir(1 << 34, 2, 16), GOOD),
    "copy_at_top": import_input(dump_dir(TOP - 2, 2, 16, [raw_entry(0x84, 0x69, 600, "ABOOT001DBK")]), GOOD),
    "hostile_every_sector": import_input(HOSTILE, GOOD, mirror_sectors=8, mirror_at=0),
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in (("check", CHECK), ("dump", DUMP), ("import", IMPORT)):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
