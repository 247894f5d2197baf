"""A few hundred bytes of nested YAML aliases stand for billions of nodes: every
YAML file a command reads is refused with one line naming it, before anything
walks its values."""

import resource
import subprocess
import sys

import pytest


def alias_bomb(indent: str, leaf: str = "x", levels: int = 9) -> str:
    """`levels` levels, each naming the one before nine times: 9**levels leaves."""
    lines = [f"{indent}a: &a [" + ", ".join([leaf] * 9) + "]"]
    prev = "a"
    for name in "bcdefghi"[:levels - 1]:
        lines.append(f"{indent}{name}: &{name} [" + ", ".join([f"*{prev}"] * 9) + "]")
        prev = name
    return "\n".join(lines) + "\n"


# Nine levels of one-letter texts: 387 M nodes. Seven levels ending in one
# 1,000-character text: 4.8 M leaves, under the node bound, but 4.8 GB of text.
BOMBS = {
    "nodes": (alias_bomb("    "), "aliases stand for more than 10000000 nodes"),
    "bytes": ("    t: &t " + "y" * 1000 + "\n" + alias_bomb("    ", leaf="*t", levels=7),
              "aliases stand for more than 100000000 bytes of text"),
}


def capped():
    # Without the bound the command runs until the machine is out of memory.
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def zorvat(*argv, cwd):
    return subprocess.run([sys.executable, "-m", "zorvat", *argv], capture_output=True, text=True, encoding="utf-8",
                          cwd=cwd, preexec_fn=capped, timeout=300)


@pytest.mark.parametrize("bomb", sorted(BOMBS))
@pytest.mark.parametrize("argv", [
    ["export", "--project-dir", "api_tests", "--format", "json", "--output", "out.json"],
    ["export", "--project-dir", "api_tests", "--format", "csv", "--output", "out.csv"],
    ["check", "--project-dir", "api_tests"],
])
def test_an_alias_bomb_in_a_catalog_is_one_line_naming_the_file(tmp_path, argv, bomb):
    catalog = tmp_path / "api_tests" / "users" / "testdata" / "user_create.yaml"
    catalog.parent.mkdir(parents=True)
    body, message = BOMBS[bomb]
    text = "- case_id: 1\n  desc: bomb\n  body:\n" + body + "  expected: {status_code: 200}\n"
    assert len(text) < 1500
    catalog.write_text(text, encoding="utf-8")
    done = zorvat(*argv, cwd=tmp_path)
    if argv[0] == "check":
        # The check reads a whole project: the catalog is one line of its report,
        # and the methodology scan is not run (P21).
        assert done.returncode == 1 and done.stderr == ""
        [line] = [line for line in done.stdout.splitlines() if line.startswith("  cannot read: ")]
        assert line.endswith(f": {catalog}") and message in line
        assert f"  case_methodology: NOT RUN (cannot read {catalog})" in done.stdout
        return
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and str(catalog) in done.stderr
    assert message in done.stderr
    assert not list(tmp_path.glob("out.*"))
