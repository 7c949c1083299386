#!/usr/bin/env python3
"""The README's scenario table, --list-scenarios and --scenario's choices
name the same scenarios, in the same order.

scenario_table.py SIM README
"""
import re
import subprocess
import sys


def main(sim, readme):
    with open(readme) as f:
        text = f.read()
    section = text.split("\n## Scenarios\n", 1)
    if len(section) != 2:
        sys.exit("scenario_table: no Scenarios section in " + readme)
    body = section[1].split("\n## ", 1)[0]
    table = re.findall(r"^\| `([a-z0-9-]+)` \|", body, re.M)
    listed = [l.split()[0] for l in subprocess.run([sim, "--list-scenarios"], stdout=subprocess.PIPE, text=True,
                                                    check=True).stdout.splitlines() if l.strip()]
    help_text = subprocess.run([sim, "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
    m = re.search(r"--scenario TEXT:\{([^}]*)\}", help_text)
    if not m:
        sys.exit("scenario_table: --help shows no choices of --scenario")
    choices = m.group(1).split(",")
    if not (table == listed == choices):
        sys.exit("scenario_table: README %s\n--list-scenarios %s\n--scenario %s" % (table, listed, choices))
    print("scenario_table: %d scenarios" % len(table))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: scenario_table.py SIM README")
    main(sys.argv[1], sys.argv[2])
