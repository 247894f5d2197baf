"""How many of the names the secret rule masks on real API specs are ordinary data.

Reads the member names of botocore's service models and of Google's APIs as the Google Cloud CLI
ships them (its generated message classes and discovery documents), leaves out the names of
tests/base/data/secret_names.tsv (the rule was tuned on those), judges the rest as body fields by
the core's rule, and takes a seeded random sample of the masked ones for a hand read. The verdicts
read by hand stand in secret_names_on_specs.tsv beside this script (name, verdict, reason); the
ordinary share is counted on the sample from them.

    python bench/secret_names_on_specs.py                  # counts and the sample's ordinary share
    python bench/secret_names_on_specs.py --sample 0       # the same over every masked name
    python bench/secret_names_on_specs.py --unread         # sample names with no verdict yet, with a line of docs
    python bench/secret_names_on_specs.py --masked out.txt # every masked name, one a line
    python bench/secret_names_on_specs.py --sensitive      # names botocore marks sensitive that are shown

The sources are found on this machine (botocore beside the interpreter this venv was made from, the
Google Cloud CLI under /usr/lib/google-cloud-sdk); a source not found is left out and said so.
"""

from __future__ import annotations

import argparse
import glob
import gzip
import json
import os
import random
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
TABLE = ROOT / "tests" / "base" / "data" / "secret_names.tsv"
VERDICTS = HERE / "secret_names_on_specs.tsv"
SEED = 64


def botocore_data() -> Path | None:
    for base in {sys.prefix, sys.base_prefix}:
        for d in glob.glob(os.path.join(base, "lib", "python3*", "site-packages", "botocore", "data")):
            return Path(d)
    return None


def strip_tags(text: str) -> str:
    return re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", text or "")).strip()


def botocore_names(data: Path, docs: dict, sensitive: set | None = None) -> set:
    """Member names of every service's latest model; `sensitive` gets those whose shape botocore
    marks sensitive (its own verdict that the value is a secret, kept out of its logs)."""
    names = set()
    for service in sorted(p for p in data.iterdir() if p.is_dir()):
        versions = sorted(service.iterdir())
        if not versions:
            continue
        model = versions[-1] / "service-2.json.gz"
        if not model.exists():
            model = versions[-1] / "service-2.json"
            if not model.exists():
                continue
        opener = gzip.open if model.suffix == ".gz" else open
        with opener(model, "rt", encoding="utf-8") as f:
            shapes = json.load(f).get("shapes", {})
        for shape in shapes.values():
            for member, spec in shape.get("members", {}).items():
                names.add(member)
                if sensitive is not None and (spec.get("sensitive") or shapes.get(spec.get("shape"), {}).get("sensitive")):
                    sensitive.add(member)
                if member not in docs:
                    target = shapes.get(spec.get("shape"), {})
                    doc = strip_tags(spec.get("documentation") or target.get("documentation", ""))
                    docs[member] = f"aws {service.name}: {target.get('type', '?')}: {doc}"
    return names


_FIELD = re.compile(r"^  (\w+) = _messages\.(\w+)Field\(", re.M)


def google_names(root: Path, docs: dict) -> set:
    names = set()
    for path in sorted(root.glob("lib/googlecloudsdk/generated_clients/apis/*/*/*_messages.py")):
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in _FIELD.finditer(text):
            name = m.group(1)
            names.add(name)
            if name not in docs:
                # The class docstring lists "name: what it holds" under Attributes.
                found = re.search(r"\n\s+" + re.escape(name) + r": ([^\n]*(?:\n\s{6,}[^\n]*)*)", text)
                doc = re.sub(r"\s+", " ", found.group(1)) if found else ""
                docs[name] = f"google {path.parent.parent.name}: {m.group(2)}: {doc}"
    for path in sorted(root.rglob("*.json")):
        try:
            doc = json.loads(path.read_text(encoding="utf-8"))
        except (ValueError, UnicodeDecodeError):
            continue
        if not isinstance(doc, dict) or "discoveryVersion" not in doc:
            continue
        stack = [doc]
        while stack:
            node = stack.pop()
            if isinstance(node, dict):
                for key in ("properties", "parameters"):
                    if isinstance(node.get(key), dict):
                        for name, spec in node[key].items():
                            names.add(name)
                            if name not in docs and isinstance(spec, dict):
                                docs[name] = f"google {doc.get('name')}: {spec.get('type', '?')}: {spec.get('description', '')}"
                stack.extend(node.values())
            elif isinstance(node, list):
                stack.extend(node)
    return names


def table_names() -> set:
    return {line.split("\t")[0] for line in TABLE.read_text(encoding="utf-8").splitlines()
            if line and not line.startswith("#")}


def read_verdicts() -> dict:
    out = {}
    if VERDICTS.exists():
        for line in VERDICTS.read_text(encoding="utf-8").splitlines():
            if line and not line.startswith("#"):
                name, verdict, reason = (line.split("\t") + ["", ""])[:3]
                out[name] = (verdict, reason)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sample", type=int, default=100,
                    help="names in each source's sample (default 100; 0 for every masked name)")
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--google", default="/usr/lib/google-cloud-sdk", help="the Google Cloud CLI's folder")
    ap.add_argument("--unread", action="store_true", help="list the sample's names that have no verdict yet")
    ap.add_argument("--masked", metavar="FILE", help="write every masked name of every source to FILE")
    ap.add_argument("--ordinary", action="store_true", help="list the sample's names read as ordinary")
    ap.add_argument("--sensitive", action="store_true", help="list the names botocore marks sensitive that are shown")
    args = ap.parse_args()

    from zorvat.recorder import _normalize

    docs: dict = {}
    sources = {}
    data = botocore_data()
    sensitive: set = set()
    if data:
        sources["botocore"] = botocore_names(data, docs, sensitive)
    else:
        print("botocore's service models: not found, left out")
    if Path(args.google).is_dir():
        sources["google"] = google_names(Path(args.google), docs)
    else:
        print(f"{args.google}: not found, Google's APIs left out")
    known = table_names()
    verdicts = read_verdicts()
    masked_all = []
    unread = []
    for source, names in sources.items():
        names = sorted(names - known - (sources["botocore"] if source != "botocore" else set()))
        masked = [n for n in names if _normalize._is_secret_name(n, "field")]
        masked_all += masked
        # --sample 0: every masked name (a census, once all are read).
        size = len(masked) if args.sample <= 0 else min(args.sample, len(masked))
        sample = random.Random(args.seed).sample(masked, size)
        read = [n for n in sample if n in verdicts]
        ordinary = [n for n in read if verdicts[n][0] == "ordinary"]
        ambiguous = [n for n in read if verdicts[n][0] == "ambiguous"]
        unread += [n for n in sample if n not in verdicts]
        share = f"{len(ordinary)}/{len(read)} = {100 * len(ordinary) / len(read):.0f}%" if read else "-"
        print(f"{source}: {len(names)} names outside the table, {len(masked)} masked "
              f"({100 * len(masked) / max(len(names), 1):.2f}%); sample of {len(sample)} (seed {args.seed}), "
              f"{len(read)} read: ordinary {share}, ambiguous (kept masked) {len(ambiguous)}")
        if args.ordinary:
            for n in ordinary:
                print(f"    {n}\t{verdicts[n][1]}")
    if sensitive:
        # Names botocore marks sensitive that the rule shows: a secret shown, or a shape botocore
        # hides for another reason (a person's name, an e-mail address). Listed with --sensitive.
        shown = sorted(n for n in sensitive - known if not _normalize._is_secret_name(n, "field"))
        print(f"botocore: {len(sensitive - known)} names outside the table marked sensitive, {len(shown)} of them shown")
        if args.sensitive:
            for n in shown:
                print(f"    {n}\t{docs.get(n, '')[:160]}")
    if args.unread:
        for n in unread:
            print(f"{n}\t{docs.get(n, '')[:240]}")
    if args.masked:
        Path(args.masked).write_text("".join(f"{n}\n" for n in masked_all), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
