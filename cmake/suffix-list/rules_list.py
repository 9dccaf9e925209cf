#!/usr/bin/env python3
"""Writes the Public Suffix List rules that the pinned package carries as a JavaScript array of
strings (its data/rules.js) one rule a line, the form libpsl's psl-make-dafsa reads. The file is
read as data, never run: the array is taken as JSON, and every entry must be a rule the list's
own syntax allows.
  rules_list.py RULES_JS OUTPUT"""
import json
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    start, end = text.find("["), text.rfind("]")
    if start < 0 or end < start:
        sys.exit(f"{source}: no array of rules")
    body = text[start:end + 1]
    # A trailing comma after the last rule, as JavaScript allows and JSON does not.
    body = body[:-1].rstrip()
    if body.endswith(","):
        body = body[:-1]
    rules = json.loads(body + "]")
    seen = set()
    for rule in rules:
        if (not isinstance(rule, str) or not rule or rule != rule.strip() or any(c.isspace() for c in rule)
                or rule.startswith("//") or rule in seen):
            sys.exit(f"{source}: not a rule of the list, or one seen before: {rule!r}")
        seen.add(rule)
    # The whole list has thousands of rules; far fewer means the package is not what was pinned.
    if len(rules) < 5000:
        sys.exit(f"{source}: only {len(rules)} rules")
    with open(output + ".new", "w", encoding="utf-8") as f:
        f.write(f"// The Public Suffix List's rules as {source} carries them\n")
        f.writelines(rule + "\n" for rule in rules)
    os.replace(output + ".new", output)


if __name__ == "__main__":
    main()
