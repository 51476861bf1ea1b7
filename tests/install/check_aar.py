#!/usr/bin/env python3
"""Runs scripts/package-android on a 64-bit Arm build (the Linux cross-build
standing in for an Android one) and checks the AAR it makes against what the
build installs: layout, the JSON fields, headers and libraries.

Usage: check_aar.py --package=SCRIPT --build=DIR --work=DIR --version=X.Y.Z
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile

API, NDK = 24, 27
ap = argparse.ArgumentParser()
ap.add_argument("--package", required=True)
ap.add_argument("--build", required=True)
ap.add_argument("--work", required=True)
ap.add_argument("--version", required=True)
args = ap.parse_args()

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*extra):
    return subprocess.run([sys.executable, args.package, *extra], capture_output=True, text=True)


shutil.rmtree(args.work, ignore_errors=True)
os.makedirs(args.work)
aar_path = os.path.join(args.work, "neb_dozudovur.aar")

# Refusals: each names its reason and writes nothing.
for name, argv, reason in [
    ("a Linux build without --stand-in", [args.build, aar_path], "not an Android build"),
    ("no API level or NDK version", ["--stand-in", args.build, aar_path], "give --api and --ndk"),
    ("not a build folder", ["--stand-in", "--api", "24", "--ndk", "27", args.work, aar_path], "no CMakeCache.txt"),
]:
    r = run(*argv)
    check(r.returncode != 0 and reason in r.stderr, f"refuses {name} ({reason}): rc {r.returncode}, {r.stderr.strip()}")
    check(not os.path.exists(aar_path), f"{name}: no AAR written")

r = run("--stand-in", "--api", str(API), "--ndk", str(NDK), args.build, aar_path)
print(r.stdout + r.stderr, end="")
if r.returncode != 0:
    sys.exit("FAIL: package-android failed")

prefix = os.path.join(args.work, "prefix")
subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True, capture_output=True)
installed_headers = sorted(os.listdir(os.path.join(prefix, "include", "dozudovur")))
libdir = os.path.join(prefix, "lib")


def digest(data):
    return hashlib.sha256(data).hexdigest()


with zipfile.ZipFile(aar_path) as aar:
    names = set(aar.namelist())
    for required in ["AndroidManifest.xml", "classes.jar", "prefab/prefab.json"]:
        check(required in names, f"{required} in the AAR")
    manifest = aar.read("AndroidManifest.xml").decode()
    check(f'android:minSdkVersion="{API}"' in manifest, "manifest: minSdkVersion is the API level")
    prefab = json.loads(aar.read("prefab/prefab.json"))
    check(prefab == {"schema_version": 2, "name": "neb_dozudovur", "version": args.version, "dependencies": []},
          f"prefab.json: {prefab}")

    modules = sorted({n.split("/")[2] for n in names if n.startswith("prefab/modules/")})
    check(modules == ["neb_dozudovur", "neb_ldap", "neb_os_adapter", "neb_safec"], f"modules: {modules}")
    for module in modules:
        base = f"prefab/modules/{module}"
        meta = json.loads(aar.read(f"{base}/module.json"))
        want_exports = [":neb_os_adapter", ":neb_ldap", ":neb_safec"] if module == "neb_dozudovur" else []
        check(meta.get("export_libraries") == want_exports, f"{module}: export_libraries {meta.get('export_libraries')}")
        abi = json.loads(aar.read(f"{base}/libs/android.arm64-v8a/abi.json"))
        check(abi == {"abi": "arm64-v8a", "api": API, "ndk": NDK, "stl": "none", "static": False},
              f"{module}: abi.json {abi}")
        libs = sorted(n.rsplit("/", 1)[1] for n in names
                      if n.startswith(f"{base}/libs/android.arm64-v8a/") and n.endswith(".so"))
        check(libs == [f"lib{module}.so"], f"{module}: one library, lib{module}.so: {libs}")
        if libs:
            data = aar.read(f"{base}/libs/android.arm64-v8a/{libs[0]}")
            check(data[:4] == b"\x7fELF" and int.from_bytes(data[18:20], "little") == 183,
                  f"{module}: an AArch64 ELF file")
            with open(os.path.realpath(os.path.join(libdir, libs[0])), "rb") as f:
                check(digest(f.read()) == digest(data), f"{module}: the installed library, byte for byte")
        headers = sorted(n.rsplit("/", 1)[1] for n in names
                         if n.startswith(f"{base}/include/dozudovur/") and not n.endswith("/"))
        if module == "neb_dozudovur":
            check(headers == installed_headers, f"{module}: every installed header: {headers} vs {installed_headers}")
        else:
            check(headers == [], f"{module}: no headers of its own: {headers}")
        check(f"{base}/include/" in names, f"{module}: an include folder")

if failures:
    sys.exit(f"check_aar: {len(failures)} problem(s)")
print("check_aar: the AAR's layout, JSON fields, headers and libraries as expected")
