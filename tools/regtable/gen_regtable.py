#!/usr/bin/env python3
"""Generate the registry parameter table of the adapter from its markdown description.

Usage: gen_regtable.py TABLE.md [REPO_ROOT]

The markdown file carries the table as a bullet list; every bullet is one group
of rows, introduced by "(rows A to B):" and followed by `;`-separated rows:

    `Name` u8|u16|u32 [hex] DEFAULT [MIN..MAX]
    `Name` text CAPACITY

The list is taken from the first bullet run after a line that starts with
"**The table**" (or, failing that, the first bullet run whose first group starts
at row 1).  Every row is parsed, the known totals are checked, and two files are
written below REPO_ROOT (default: two directories above this script):

    tests/data/registry_defaults.tsv
    driver/platform/ndiscommon/ndiscommoninit_regtable.h

Any mismatch aborts with a non-zero exit status and nothing is written.
"""

import os
import re
import sys

# Totals the loader and the rest of the driver are built around.  A change to
# the table that moves any of these is deliberate and must be made here too.
EXPECTED_ROWS = 441
EXPECTED_TYPES = {0: 425, 1: 2, 2: 14}
EXPECTED_WIDTHS = {1: 189, 2: 37, 4: 201}
EXPECTED_HEX_ROWS = ["BACapability", "SoftAPForceMulticastRate"]

# Rows that store into another row's field: the walk reads both, the later row
# wins.  Maps the later row to the row that owns the field.
SHARED_FIELDS = {"ScanAgeOutTime": "BssidRepositTime"}

TSV_PATH = os.path.join("tests", "data", "registry_defaults.tsv")
HEADER_PATH = os.path.join("driver", "platform", "ndiscommon", "ndiscommoninit_regtable.h")

WIDTHS = {"u8": 1, "u16": 2, "u32": 4}
CTYPES = {1: "uint8_t", 2: "uint16_t", 4: "uint32_t"}
U32_MAX = 0xFFFFFFFF

GROUP_RE = re.compile(r"\(rows?\s+(\d+)(?:\s+to\s+(\d+))?\)\s*:\s*")
NUM = r"(0[xX][0-9A-Fa-f]+|\d+)"
INT_ROW_RE = re.compile(
    r"^`([^`]+)`\s+(u8|u16|u32)(\s+hex)?\s+" + NUM + r"\s+\[\s*" + NUM + r"\s*\.\.\s*" + NUM + r"\s*\]$")
STR_ROW_RE = re.compile(r"^`([^`]+)`\s+text\s+(\d+)$")

CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())


class TableError(Exception):
    pass


class Row:
    def __init__(self, index, name, ptype, width, default=None, minimum=None, maximum=None):
        self.index = index
        self.name = name
        self.ptype = ptype          # 0 integer, 1 hex integer, 2 string
        self.width = width          # bytes for integers, characters for strings
        self.default = default
        self.minimum = minimum
        self.maximum = maximum
        self.member = None          # RegistrySettings member the row stores into
        self.slot = None            # string slot enumerator

    @property
    def is_string(self):
        return self.ptype == 2


def identifier(name):
    ident = re.sub(r"[^A-Za-z0-9_]", "_", name)
    if ident[0].isdigit():
        ident = "r" + ident
    if ident in CXX_KEYWORDS or "__" in ident or re.match(r"_[A-Z]", ident):
        raise TableError(f"{name}: '{ident}' is not usable as an identifier")
    return ident


def find_bullets(lines):
    """Return the bullet lines of the table (one per group)."""
    def bullet_run(start):
        run = []
        i = start
        while i < len(lines) and not lines[i].strip():
            i += 1
        while i < len(lines) and lines[i].startswith("- "):
            run.append((i + 1, lines[i].rstrip("\n")))
            i += 1
        return run

    for i, line in enumerate(lines):
        if line.startswith("**The table**"):
            run = bullet_run(i + 1)
            if run:
                return run
            raise TableError(f"line {i + 1}: table heading is not followed by a bullet list")

    for i, line in enumerate(lines):
        if line.startswith("- ") and (i == 0 or not lines[i - 1].startswith("- ")):
            m = GROUP_RE.search(line)
            if m and int(m.group(1)) == 1:
                return bullet_run(i)
    raise TableError("no bullet list of table rows found")


class Number(int):
    """An integer that remembers whether it was written in hex, so the header
    shows masks as masks and counts as counts."""

    def __new__(cls, value, is_hex):
        obj = super().__new__(cls, value)
        obj.is_hex = is_hex
        return obj


def parse_number(text, what):
    is_hex = text.lower().startswith("0x")
    value = int(text, 16 if is_hex else 10)
    if value > U32_MAX:
        raise TableError(f"{what}: {text} does not fit 32 bits")
    return Number(value, is_hex)


def parse(lines):
    rows = []
    groups = []
    for lineno, line in find_bullets(lines):
        m = GROUP_RE.search(line)
        if not m:
            raise TableError(f"line {lineno}: bullet has no '(rows A to B):' range")
        first = int(m.group(1))
        last = int(m.group(2) or m.group(1))
        title = line[2:m.start()].strip()
        body = line[m.end():].strip()
        if body.endswith("."):
            body = body[:-1]
        items = [s.strip() for s in body.split(";")]
        if first != len(rows) + 1:
            raise TableError(f"line {lineno}: group starts at row {first}, expected {len(rows) + 1}")
        if len(items) != last - first + 1:
            raise TableError(f"line {lineno}: rows {first} to {last} announce {last - first + 1} rows, "
                             f"the bullet holds {len(items)}")
        for item in items:
            index = len(rows) + 1
            mi = INT_ROW_RE.match(item)
            ms = STR_ROW_RE.match(item)
            if mi:
                name, wtxt, hexflag, d, lo, hi = mi.groups()
                row = Row(index, name, 1 if hexflag else 0, WIDTHS[wtxt],
                          parse_number(d, name), parse_number(lo, name), parse_number(hi, name))
                if row.minimum > row.maximum:
                    raise TableError(f"row {index} {name}: minimum above maximum")
            elif ms:
                row = Row(index, ms.group(1), 2, int(ms.group(2)))
                if not 0 < row.width <= 0xFFFF:
                    raise TableError(f"row {index} {row.name}: bad capacity {row.width}")
            else:
                raise TableError(f"line {lineno}: row {index} not understood: {item!r}")
            rows.append(row)
        groups.append((first, last, title))
    return rows, groups


def check(rows):
    def fail(msg):
        raise TableError(msg)

    if len(rows) != EXPECTED_ROWS:
        fail(f"{len(rows)} rows, expected {EXPECTED_ROWS}")
    for ptype, want in EXPECTED_TYPES.items():
        got = sum(1 for r in rows if r.ptype == ptype)
        if got != want:
            fail(f"{got} rows of type {ptype}, expected {want}")
    for width, want in EXPECTED_WIDTHS.items():
        got = sum(1 for r in rows if not r.is_string and r.width == width)
        if got != want:
            fail(f"{got} integer rows of {width} byte(s), expected {want}")
    hex_rows = [r.name for r in rows if r.ptype == 1]
    if hex_rows != EXPECTED_HEX_ROWS:
        fail(f"hex rows {hex_rows}, expected {EXPECTED_HEX_ROWS}")

    by_name = {}
    for r in rows:
        if r.name in by_name:
            fail(f"row {r.index}: {r.name} repeats row {by_name[r.name].index}")
        by_name[r.name] = r

    for later, owner in SHARED_FIELDS.items():
        if later not in by_name or owner not in by_name:
            fail(f"shared field {owner}/{later}: row missing")
        a, b = by_name[owner], by_name[later]
        if a.is_string or b.is_string or a.width != b.width:
            fail(f"shared field {owner}/{later}: rows differ in kind or width")
        if a.index > b.index:
            fail(f"shared field {owner}/{later}: {later} must come after {owner}")

    members = {}
    slots = {}
    for r in rows:
        if r.is_string:
            r.slot = "RegStr_" + identifier(r.name)
            if r.slot in slots:
                fail(f"row {r.index}: slot {r.slot} clashes with {slots[r.slot]}")
            slots[r.slot] = r.name
        elif r.name in SHARED_FIELDS:
            r.member = by_name[SHARED_FIELDS[r.name]].member
        else:
            r.member = identifier(r.name)
            if r.member in members:
                fail(f"row {r.index}: member {r.member} clashes with {members[r.member]}")
            members[r.member] = r.name


def write_tsv(rows, path):
    out = ["index\tname\ttype\twidth\tdefault\tmin\tmax"]
    for r in rows:
        if r.is_string:
            out.append(f"{r.index}\t{r.name}\t{r.ptype}\t{r.width}\t\t\t")
        else:
            out.append(f"{r.index}\t{r.name}\t{r.ptype}\t{r.width}\t{r.default}\t{r.minimum}\t{r.maximum}")
    return "\n".join(out) + "\n"


def cnum(value):
    return f"0x{int(value):X}u" if value.is_hex else f"{int(value)}u"


def write_header(rows, groups):
    group_at = {first: (first, last, title) for first, last, title in groups}
    int_rows = [r for r in rows if not r.is_string]
    str_rows = [r for r in rows if r.is_string]
    n = len(rows)
    o = []
    w = o.append
    w("// generated by tools/regtable/gen_regtable.py; do not edit.")
    w("//")
    w("// The adapter's registry parameter table: every named value the load reads")
    w("// from the adapter's configuration key, in the order it reads them, with the")
    w("// field or string slot that receives it, its width, default and accepted range.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("// Raw integer settings as read from the configuration, one member per integer")
    w("// row, in table order and at the row's width.")
    w("struct RegistrySettings {")
    for r in int_rows:
        if r.index in group_at:
            g = group_at[r.index]
            w(f"    // rows {g[0]}-{g[1]}: {g[2]}")
        if r.name in SHARED_FIELDS:
            w(f"    // {r.name} (row {r.index}) stores into {r.member}; read later, it wins.")
            continue
        w(f"    {CTYPES[r.width]} {r.member};")
    w("};")
    w("")
    w("// Driver-wide string slots, one per string row, in table order.")
    w("enum RegistryStringSlot : uint32_t {")
    for i, r in enumerate(str_rows):
        w(f"    {r.slot} = {i},")
    w(f"    RegStr_Count = {len(str_rows)}")
    w("};")
    w("")
    w("// Capacity of each string slot in characters; longer values are cut to it.")
    w("inline constexpr uint16_t kRegistryStringCapacity[RegStr_Count] = {")
    for r in str_rows:
        w(f"    {r.width},  // {r.slot}")
    w("};")
    w("")
    w("// ParameterType: 0 integer, 1 hexadecimal integer, 2 string.")
    w("// Target: offsetof(RegistrySettings, member) for integers, the string slot for strings.")
    w("// Size: 1, 2 or 4 for integers, 0 for strings.")
    w("// Values outside [Minimum, Maximum] (unsigned) fall back to Default; Default is")
    w("// stored as given even where it lies outside the range.")
    w("struct RegistryParameterEntry {")
    w("    const char16_t* Name;")
    w("    uint8_t Mandatory;")
    w("    uint32_t ParameterType;")
    w("    uint32_t Target;")
    w("    uint32_t Size;")
    w("    uint32_t Default;")
    w("    uint32_t Minimum;")
    w("    uint32_t Maximum;")
    w("};")
    w("")
    w(f"inline constexpr uint32_t kRegistryParameterCount = {n};")
    w("")
    w(f"inline constexpr RegistryParameterEntry kRegistryParameterTable[{n}] = {{")
    for r in rows:
        if r.index in group_at:
            g = group_at[r.index]
            w(f"    // rows {g[0]}-{g[1]}: {g[2]}")
        if r.is_string:
            w(f'    {{u"{r.name}", 0, 2, {r.slot}, 0, 0, 0, 0}},  // {r.index}')
        else:
            w(f'    {{u"{r.name}", 0, {r.ptype}, offsetof(RegistrySettings, {r.member}), {r.width}, '
              f'{cnum(r.default)}, {cnum(r.minimum)}, {cnum(r.maximum)}}},  // {r.index}')
    w("};")
    w("")
    w("static_assert(sizeof(kRegistryParameterTable) / sizeof(kRegistryParameterTable[0]) == "
      "kRegistryParameterCount);")
    w(f"static_assert(kRegistryParameterCount == {EXPECTED_ROWS});")
    w("")
    w("namespace regtable_detail {")
    w("inline constexpr uint32_t CountRows(uint32_t type, uint32_t size) {")
    w("    uint32_t n = 0;")
    w("    for (const RegistryParameterEntry& e : kRegistryParameterTable) {")
    w("        if (e.ParameterType == type && e.Size == size) {")
    w("            ++n;")
    w("        }")
    w("    }")
    w("    return n;")
    w("}")
    w("")
    w("// Every integer row fits inside RegistrySettings; every string row names a slot.")
    w("inline constexpr bool TargetsValid() {")
    w("    for (const RegistryParameterEntry& e : kRegistryParameterTable) {")
    w("        if (e.Mandatory != 0) {")
    w("            return false;")
    w("        }")
    w("        if (e.ParameterType == 2) {")
    w("            if (e.Size != 0 || e.Target >= RegStr_Count) {")
    w("                return false;")
    w("            }")
    w("        } else if (e.ParameterType > 1 || (e.Size != 1 && e.Size != 2 && e.Size != 4) ||")
    w("                   e.Target % e.Size != 0 || e.Target + e.Size > sizeof(RegistrySettings) ||")
    w("                   e.Minimum > e.Maximum) {")
    w("            return false;")
    w("        }")
    w("    }")
    w("    return true;")
    w("}")
    w("}  // namespace regtable_detail")
    w("")
    ints = {t: sum(1 for r in rows if r.ptype == t) for t in (0, 1, 2)}
    for t in (0, 1):
        parts = " + ".join(f"regtable_detail::CountRows({t}, {s})" for s in (1, 2, 4))
        w(f"static_assert({parts} == {ints[t]});")
    w(f"static_assert(regtable_detail::CountRows(2, 0) == {ints[2]});")
    for width in (1, 2, 4):
        want = sum(1 for r in int_rows if r.width == width)
        w(f"static_assert(regtable_detail::CountRows(0, {width}) + regtable_detail::CountRows(1, {width}) == "
          f"{want});")
    w("static_assert(regtable_detail::TargetsValid());")
    return "\n".join(o) + "\n"


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    root = argv[2] if len(argv) == 3 else os.path.normpath(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    try:
        with open(argv[1], encoding="utf-8") as f:
            lines = f.read().splitlines()
        rows, groups = parse(lines)
        check(rows)
    except (OSError, TableError) as e:
        sys.stderr.write(f"gen_regtable: {e}\n")
        return 1

    outputs = {TSV_PATH: write_tsv(rows, TSV_PATH), HEADER_PATH: write_header(rows, groups)}
    for rel, text in outputs.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    count = {t: sum(1 for r in rows if r.ptype == t) for t in (0, 1, 2)}
    width = {w: sum(1 for r in rows if not r.is_string and r.width == w) for w in (1, 2, 4)}
    print(f"gen_regtable: {len(rows)} rows in {len(groups)} groups; types {count[0]}/{count[1]}/{count[2]}; "
          f"widths 1:{width[1]} 2:{width[2]} 4:{width[4]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
