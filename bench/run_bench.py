#!/usr/bin/env python3
"""CheckKRS benchmarks, run by hand: builds generated image drives, times the tool against a
reference program in the same run, and prints medians and ratios as a markdown table.

    python3 bench/run_bench.py [--bin build/plain/CheckKRS] [--runs 5] [--work DIR] [--plot docs/check-time.png]

Needs python3, dd, /usr/bin/time (Debian package time) and, for the plot, gnuplot (gnuplot-nox).
The dump figures write two 512 MiB files (the tool's dump and dd's copy) into the work folder;
everything there is deleted at the end unless --keep is given.
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SECTOR = 512
MIB = 1 << 20


def entry(name, flags, sec_start, size):
    raw = name.encode().ljust(11)[:11]
    return struct.pack("<B11sQI8s", flags, raw, sec_start, size, b"\0" * 8)


def key_bytes(length, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(length)
    for i in range(length):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def write_copy(path, dir_sector, extent_bytes, items, image_bytes):
    """One copy: entry 0 (the directory), entry 1 (the whole copy), then items, each
    (name, flags, size, data) with its data in its own sectors after the directory. Sparse."""
    dir_len = 32 * (len(items) + 2)
    dir_sectors = (dir_len + SECTOR - 1) // SECTOR
    directory = bytearray(entry("KRS     DIR", 0x80, dir_sector, dir_len))
    directory += entry("KRS     IMG", 0x80, dir_sector, extent_bytes)
    data = bytearray()
    next_sector = dir_sector + dir_sectors
    for name, flags, size, payload in items:
        sectors = (size + SECTOR - 1) // SECTOR
        directory += entry(name, flags, next_sector if size else 0, size)
        chunk = bytearray(sectors * SECTOR)
        chunk[: len(payload)] = payload
        data += chunk
        next_sector += sectors
    needed = next_sector * SECTOR
    with open(path, "wb") as f:
        f.truncate(max(image_bytes, needed))
        f.seek(dir_sector * SECTOR)
        f.write(directory)
        f.seek((dir_sector + dir_sectors) * SECTOR)
        f.write(data)


def make_drive(folder, mirror_items, smbr_items, extent_bytes=None, trace=False, datastore=True):
    os.makedirs(folder, exist_ok=True)
    mirror_dir, smbr_dir = 8, 16
    size = extent_bytes or 0
    write_copy(os.path.join(folder, "disk.img"), mirror_dir, size or 0x100000, mirror_items, mirror_dir * SECTOR + size)
    write_copy(os.path.join(folder, "smbr.img"), smbr_dir, 0x100000, smbr_items, smbr_dir * SECTOR + 0x100000)
    with open(os.path.join(folder, "drive.json"), "w") as f:
        json.dump({"mirrorDirSector": mirror_dir, "smbrDirSector": smbr_dir, "trace": trace}, f)
    if datastore:
        with open(os.path.join(folder, "datastore.img"), "wb") as f:
            f.write(key_bytes(4096, 7) * 256)


def dbk_items(count, mismatching=0):
    """count matching DBK entries with 64-byte key files; the first `mismatching` differ between
    the copies, half of them in their key-file data, half in their size."""
    mirror, smbr = [], []
    payload = key_bytes(64, 1)
    other = key_bytes(64, 2)
    for i in range(count):
        name = "K%07dDBK" % i
        if i < mismatching and i % 2 == 0:
            mirror.append((name, 0x84, 64, payload))
            smbr.append((name, 0x84, 64, other))
        elif i < mismatching:
            mirror.append((name, 0x80, 10, b""))
            smbr.append((name, 0x80, 20, b""))
        else:
            mirror.append((name, 0x84, 64, payload))
            smbr.append((name, 0x84, 64, payload))
    return mirror, smbr


def timed(cmd, cwd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_kib(cmd, cwd, env):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1])


def env_for(drive):
    env = dict(os.environ)
    env["KR_DRIVE"] = drive
    return env


def remove_dumps(cwd):
    for name in ("dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs", "dd.bin", "CheckKRS.log"):
        try:
            os.remove(os.path.join(cwd, name))
        except FileNotFoundError:
            pass


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "plain", "CheckKRS"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default=None)
    parser.add_argument("--plot", default=os.path.join(here, "..", "docs", "check-time.png"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tool = os.path.abspath(args.bin)
    work = args.work or tempfile.mkdtemp(prefix="checkkrs-bench-")
    os.makedirs(work, exist_ok=True)
    rows = []  # (figure, value, goal)

    def median(xs):
        return statistics.median(xs)

    try:
        # ---- dump: 512 MiB mirror extent, against dd of the same bytes ----
        big = os.path.join(work, "dump512")
        small = os.path.join(work, "dump1")
        make_drive(big, [], [], extent_bytes=512 * MIB)
        make_drive(small, [], [], extent_bytes=1 * MIB)
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        dump_t, dd_t = [], []
        dd = ["dd", "if=" + os.path.join(big, "disk.img"), "of=dd.bin", "bs=1M", "iflag=skip_bytes,count_bytes",
              "skip=%d" % (8 * SECTOR), "count=%d" % (512 * MIB), "conv=fsync", "status=none"]
        for _ in range(args.runs):
            remove_dumps(run_dir)
            dump_t.append(timed([tool, "--dumpKRS"], run_dir, env_for(big)))
            remove_dumps(run_dir)
            dd_t.append(timed(dd, run_dir))
        remove_dumps(run_dir)
        rows.append(("dump 512 MiB: CheckKRS --dumpKRS median", "%.3f s" % median(dump_t), ""))
        rows.append(("dump 512 MiB: dd bs=1M conv=fsync median", "%.3f s" % median(dd_t), ""))
        rows.append(("dump speed relative to dd (dd time / dump time)", "%.2f" % (median(dd_t) / median(dump_t)),
                     ">= 0.9"))

        mem_small, mem_big = [], []
        for _ in range(args.runs):
            remove_dumps(run_dir)
            mem_small.append(peak_kib([tool, "--dumpKRS"], run_dir, env_for(small)))
            remove_dumps(run_dir)
            mem_big.append(peak_kib([tool, "--dumpKRS"], run_dir, env_for(big)))
        remove_dumps(run_dir)
        rows.append(("dump peak memory, 1 MiB extent", "%d KiB" % median(mem_small), ""))
        rows.append(("dump peak memory, 512 MiB extent", "%d KiB" % median(mem_big), ""))
        rows.append(("dump peak memory difference", "%d KiB" % (median(mem_big) - median(mem_small)), "<= 2048 KiB"))
        shutil.rmtree(big)
        shutil.rmtree(small)

        # ---- check: matching directories of growing size ----
        check_times = {}
        for count in (1024, 4096, 16384, 65536):
            folder = os.path.join(work, "check%d" % count)
            make_drive(folder, *dbk_items(count))
            times = []
            for _ in range(args.runs):
                remove_dumps(run_dir)
                times.append(timed([tool], run_dir, env_for(folder)))
            check_times[count] = median(times)
            shutil.rmtree(folder)
        for count, t in check_times.items():
            rows.append(("check, %d matching DBK entries, median" % count, "%.3f s" % t, ""))
        rows.append(("check time ratio 65,536 / 4,096 entries", "%.1f" % (check_times[65536] / check_times[4096]),
                     "<= 20"))

        # ---- sync: 1,000 mismatching out of 4,096 ----
        mirror, smbr = dbk_items(4096, mismatching=1000)
        sync_t, writes = [], 0
        template = os.path.join(work, "sync-template")
        make_drive(template, mirror, smbr, trace=True)
        for _ in range(args.runs):
            folder = os.path.join(work, "sync")
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(template, folder)
            remove_dumps(run_dir)
            sync_t.append(timed([tool, "--sync=0"], run_dir, env_for(folder)))
            with open(os.path.join(folder, "calls.log")) as f:
                writes = sum(1 for line in f if line.startswith("SectorWrite "))
        shutil.rmtree(os.path.join(work, "sync"), ignore_errors=True)
        shutil.rmtree(template)
        rows.append(("sync, 1,000 of 4,096 entries mismatching, median", "%.3f s" % median(sync_t), ""))
        rows.append(("sync, writes in the trace", "%d" % writes, ""))

        # ---- start-up: default check of the demo drive against /bin/true ----
        demo = os.path.join(work, "demo")
        krsdrive = os.path.join(os.path.dirname(tool), "krsdrive")
        subprocess.run([krsdrive, "demo", demo], check=True, stdout=subprocess.DEVNULL)
        demo_t, true_t = [], []
        for _ in range(max(args.runs, 10)):
            remove_dumps(run_dir)
            demo_t.append(timed([tool], run_dir, env_for(demo)))
            true_t.append(timed(["/bin/true"], run_dir))
        rows.append(("default check of the demo drive, median", "%.1f ms" % (1000 * median(demo_t)), ""))
        rows.append(("/bin/true, median", "%.1f ms" % (1000 * median(true_t)), ""))
        rows.append(("start-up ratio (demo check / /bin/true)", "%.1f" % (median(demo_t) / median(true_t)), ""))

        # ---- plot: check time against entries ----
        if args.plot and shutil.which("gnuplot"):
            data = os.path.join(work, "check.dat")
            with open(data, "w") as f:
                for count, t in check_times.items():
                    f.write("%d %f\n" % (count, t))
            script = ("set terminal pngcairo size 640,400\n" if subprocess.run(
                ["gnuplot", "-e", "set terminal pngcairo"], stderr=subprocess.DEVNULL).returncode == 0
                else "set terminal png size 640,400\n")
            script += ('set output "%s"\nset title "CheckKRS check time against matching DBK entries"\n'
                       'set xlabel "entries"\nset ylabel "seconds (median of %d)"\nset logscale xy\nset grid\nset key left top\n'
                       'plot "%s" using 1:2 with linespoints title "check"\n') % (
                           os.path.abspath(args.plot), args.runs, data)
            subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print("| figure | value | goal |")
    print("|---|---|---|")
    for name, value, goal in rows:
        print("| %s | %s | %s |" % (name, value, goal))


if __name__ == "__main__":
    sys.exit(main())
