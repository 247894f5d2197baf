"""Writes the shared secret rule's table (src/zorvat/base/secret_rule.txt) as the
C++ include of the core, the rule's one reader: the recorder and the generated
project's runtime ask the core (decision D47).

    python gen_secret_rule.py TABLE INC_OUT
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


def main(argv):
    table_path, inc_out = argv
    table = read_table(table_path)
    inc = cpp(table)
    try:
        old = open(inc_out, encoding="utf-8").read()
    except OSError:
        old = None
    if old != inc:
        with open(inc_out, "w", encoding="utf-8") as f:
            f.write(inc)


if __name__ == "__main__":
    main(sys.argv[1:])
