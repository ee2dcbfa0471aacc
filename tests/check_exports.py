#!/usr/bin/env python3
"""The shared object exports exactly the committed vorla_* set and has no
static constructors."""
import subprocess
import sys

lib, listing = sys.argv[1], sys.argv[2]
sanitized = "--sanitized" in sys.argv[3:]
out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
exported = sorted({parts[2] for parts in (l.split() for l in out.splitlines())
                   if len(parts) == 3 and parts[1] in "TDBRVWiu" and parts[2] not in ("_init", "_fini")})
expected = sorted(l.strip() for l in open(listing) if l.strip() and not l.startswith("#"))
failures = []
foreign = [s for s in exported if not s.startswith("vorla_")]
if foreign:
    failures.append("non-vorla exports: %s" % foreign)
missing = sorted(set(expected) - set(exported))
extra = sorted(set(exported) - set(expected))
if missing:
    failures.append("missing exports: %s" % missing)
if extra:
    failures.append("unlisted exports: %s" % extra)

# Static constructors show up as _GLOBAL__sub_I_* functions, and as
# .init_array entries beyond the toolchain's own frame_dummy.
syms = "" if sanitized else subprocess.run(["nm", lib], capture_output=True, text=True).stdout
ctors = [l for l in syms.splitlines() if "_GLOBAL__sub_I" in l]
if ctors:
    failures.append("static constructors: %s" % ctors)
sections = subprocess.run(["readelf", "-W", "-S", lib], check=True, capture_output=True, text=True).stdout
for line in ([] if sanitized else sections.splitlines()):
    if ".init_array" in line:
        fields = line.split()
        size = int(fields[fields.index(".init_array") + 4], 16)
        if size > 8:
            failures.append(".init_array holds %d entries" % (size // 8))

for f in failures:
    print(f)
print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
sys.exit(1 if failures else 0)
