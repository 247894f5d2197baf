"""Writes the shared secret rule's table (src/zorvat/base/secret_rule.txt) into
each reader of the rule: a C++ include for the core, and the marked block of the
generated project's runtime (python/zorvat/templates/conftest.py), which runs
without zorvat and so carries its own copy.

    python gen_secret_rule.py TABLE INC_OUT CONFTEST   (CONFTEST is rewritten in place when its block differs)
    python gen_secret_rule.py --check TABLE CONFTEST   (exit 1 when the block is not the table's)
"""

import json
import sys

ROLES = {"secret": "kSecret", "ends": "kEndsWord", "key": "kKeyQualifier", "id": "kIdQualifier",
         "about": "kAbout", "last": "kLastOnly", "pass": "kPassQualifier", "code": "kCodeQualifier",
         "list": "kList", "alone": "kAlone", "counted": "kCounted", "keypart": "kKeyPart", "owner": "kOwner",
         "prefix": "kPrefix", "switch": "kSwitch", "tail": "kTail", "link": "kLink", "factor": "kFactor",
         "trust": "kTrust", "whole": "kWhole", "carries": "kCarries", "keyid": "kKeyId", "between": "kBetween",
         "vendor": "kVendor", "divides": "kDivides", "rate": "kRate", "signer": "kSigner", "word": "kJoinedWord", "public": "kPublic",
         "vault": "kVault", "loose": "kLoose", "ticket": "kTicketQualifier"}
SECTIONS = ("words", "chinese secrets", "chinese about", "word endings")
BEGIN = "# ---- the secret rule's table: written by the build from src/zorvat/base/secret_rule.txt; edit that file ----"
END = "# ---- end of the secret rule's table ----"


def read_table(path):
    table = {s: [] for s in SECTIONS}
    section = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{number}"
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                if section not in table:
                    sys.exit(f"{where}: unknown section [{section}]")
                continue
            if section is None:
                sys.exit(f"{where}: a line before any section")
            if section == "words":
                word, sep, roles = line.partition(":")
                word, roles = word.strip(), roles.split()
                bad = [r for r in roles if r not in ROLES]
                if not sep or not word or not roles or bad or word != word.lower():
                    sys.exit(f"{where}: expected `word: role ...` (lower-case word; roles {', '.join(ROLES)})")
                if any(word == w for w, _ in table["words"]):
                    sys.exit(f"{where}: {word!r} is listed twice")
                table["words"].append((word, roles))
            else:
                table[section].append(line)
    return table


def cpp(table):
    def q(s):
        return json.dumps(s, ensure_ascii=False)
    out = ["// Written by the build from src/zorvat/base/secret_rule.txt: edit that file.", "",
           "constexpr Word kWords[] = {"]
    out += [f"    {{{q(w)}, {' | '.join(ROLES[r] for r in roles)}}}," for w, roles in table["words"]]
    out.append("};")
    for name, section in (("kChineseSecrets", "chinese secrets"), ("kChineseAbout", "chinese about"),
                          ("kWordEndings", "word endings")):
        # std::array: a section may be empty, which a plain array cannot be.
        items = table[section]
        out.append(f"constexpr std::array<std::string_view, {len(items)}> {name}{{{{{', '.join(q(s) for s in items)}}}}};")
    return "\n".join(out) + "\n"


def python_block(table):
    def q(s):
        return json.dumps(s, ensure_ascii=False)
    lines = [BEGIN, "_RULE_WORDS = {"]
    lines += [f"    {q(w)}: ({', '.join(q(r) for r in roles)}{',' if len(roles) == 1 else ''})," for w, roles in table["words"]]
    lines.append("}")
    def pytuple(items):  # (), ("a",), ("a", "b")
        return f"({', '.join(q(s) for s in items)}{',' if len(items) == 1 else ''})"
    lines.append(f"_CHINESE_SECRETS = {pytuple(table['chinese secrets'])}")
    lines.append(f"_CHINESE_ABOUT = {pytuple(table['chinese about'])}")
    lines.append(f"_WORD_ENDINGS = {pytuple(table['word endings'])}")
    lines.append(END)
    return "\n".join(lines)


def with_block(text, block, path):
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        sys.exit(f"{path}: the secret rule's marked block is missing")
    return text[:begin] + block + text[end + len(END):]


def main(argv):
    if argv[:1] == ["--check"]:
        table_path, conftest = argv[1:3]
        text = open(conftest, encoding="utf-8").read()
        if with_block(text, python_block(read_table(table_path)), conftest) != text:
            sys.exit(f"{conftest}: the secret rule's block differs from {table_path}; build again")
        return
    table_path, inc_out, conftest = argv
    table = read_table(table_path)
    inc = cpp(table)
    try:
        old = open(inc_out, encoding="utf-8").read()
    except OSError:
        old = None
    if old != inc:
        with open(inc_out, "w", encoding="utf-8") as f:
            f.write(inc)
    text = open(conftest, encoding="utf-8").read()
    new = with_block(text, python_block(table), conftest)
    if new != text:
        # Written whole through a temporary file: an editor or a test may be reading it.
        tmp = conftest + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            f.write(new)
        import os
        os.replace(tmp, conftest)


if __name__ == "__main__":
    main(sys.argv[1:])
