#!/usr/bin/env python3
"""Writes the seed inputs of the check and dump fuzz targets (the drive encoding of fuzz_drive.h)
into fuzz/corpus/check and fuzz/corpus/dump. Run from anywhere; these files are rewritten, the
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


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in (("check", CHECK), ("dump", DUMP)):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
