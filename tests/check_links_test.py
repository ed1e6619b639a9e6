#!/usr/bin/env python3
"""The Markdown link check on two small pages that hold every kind of link
it must accept and every kind it must report: it reports exactly the broken
ones, by page, line and target, and fails.

    check_links_test.py <scripts/check_links.py>
"""
import os
import subprocess
import sys
import tempfile

PAGE = """# Title
## Wdog or a `service` manager?
## Notes
## Notes
<a id="custom"></a>
[file](sub/other.md) and [a directory](sub), ![image](code.cpp)
[heading of another page](sub/other.md#deep-heading-two)
[heading here, code and punctuation dropped](#wdog-or-a-service-manager)
[a repeated heading](#notes-1), [an HTML anchor](#custom)
[a line of a source file](code.cpp#L3), [lines](code.cpp#L3-L9)
[with a title](sub/other.md "Other"), [in angle brackets](<sub/other.md>)
[external](https://example.invalid/missing.md), [mail](mailto:a@example.invalid)
`[a link in code](missing-in-code.md)`, ``[so is this](`missing.md`)``
```md
[a link in a fenced block](missing-in-fence.md)
```
[reference]: sub/other.md#deep-heading-two
[no such file](missing.md)
[no such heading](sub/other.md#nowhere)
[a third repeat that is not there](#notes-2)
[not a line anchor](code.cpp#main)
[gone]: gone.md
"""

OTHER = """## Deep heading: two
[back](../page.md#title), [up and out](../../outside.md)
~~~
[tilde fence](missing.md)
~~~
"""

EXPECTED = {
    ("page.md", 18, "missing.md"),
    ("page.md", 19, "sub/other.md#nowhere"),
    ("page.md", 20, "#notes-2"),
    ("page.md", 21, "code.cpp#main"),
    ("page.md", 22, "gone.md"),
    ("sub/other.md", 2, "../../outside.md"),
}


def main(checker):
    with tempfile.TemporaryDirectory() as root:
        # The root itself lies one level down, so that ../../outside.md
        # resolves to a file that surely does not exist.
        root = os.path.join(root, "project")
        os.makedirs(os.path.join(root, "sub"))
        for name, text in (("page.md", PAGE), ("sub/other.md", OTHER), ("code.cpp", "int x;\n")):
            with open(os.path.join(root, name), "w", encoding="utf-8") as file:
                file.write(text)
        run = subprocess.run([sys.executable, checker, "page.md", "sub/other.md"], cwd=root,
                             capture_output=True, text=True, check=False)
    reported = set()
    for line in run.stdout.splitlines():
        # <page>:<line>: <target>: <what is wrong>
        place, target, _ = line.split(": ", 2)
        page, number = place.rsplit(":", 1)
        reported.add((page, int(number), target))
    failures = []
    if reported != EXPECTED:
        failures.append(f"missed {sorted(EXPECTED - reported)}, wrongly reported "
                        f"{sorted(reported - EXPECTED)}")
    if run.returncode != 1:
        failures.append(f"exit status {run.returncode}, not 1")
    if run.stderr:
        failures.append(f"standard error: {run.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"PASS: the {len(EXPECTED)} broken links, and no other")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
