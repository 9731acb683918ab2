"""The tool's manual page: it renders without a formatter warning (the way lintian renders it), its
NAME line gives whatis an entry, and it documents every command and option the tool's usage lists,
each option under its own command, and the version the tool reports.

    man_page_test.py PAGE NORVANE_QUIC
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

PAGE = sys.argv[1]
TOOL = sys.argv[2]


def roff(option):
    """An option as the page writes it, every hyphen escaped: --allow-any is \\-\\-allow\\-any."""
    return option.replace("-", "\\-")


def usage_commands(usage):
    """{command: [options]} from the usage. A command's line starts with two spaces and its name;
    its syntax goes on over lines indented a little more, and the description stands in a column
    of its own, after two or more spaces (options named there belong to other commands)."""
    commands, current = {}, None
    for line in usage.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        start = re.match(r"^  ([a-z][a-z0-9-]*)\b", line)
        if start:
            current = start.group(1)
            commands[current] = []
        elif indent < 3:
            current = None
            continue
        elif indent >= 20:
            continue
        if current is not None:
            syntax = re.split(r"\s{2,}", line.strip())[0]
            for option in re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", syntax):
                if option not in commands[current]:
                    commands[current].append(option)
    return commands


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PAGE, encoding="utf-8") as f:
            cls.lines = f.read().splitlines()
        usage = subprocess.run([TOOL, "help"], capture_output=True, text=True, check=True).stdout
        cls.commands = usage_commands(usage)

    def entry_heading(self, index):
        """The tagged-paragraph heading at line `index` (the line after a .TP), or None."""
        if index == 0 or self.lines[index - 1].strip() != ".TP":
            return None
        return self.lines[index]

    def command_entries(self):
        """{command: (first, last)}: the line range of each listed command's entry under COMMANDS."""
        start = self.lines.index(".SH COMMANDS")
        end = next(i for i in range(start + 1, len(self.lines)) if self.lines[i].startswith(".SH "))
        heads = {}
        for i in range(start + 1, end):
            heading = self.entry_heading(i)
            name = re.match(r"^\.B[IR]? ([a-z][a-z0-9-]*)(?: |$)", heading or "")
            if name and name.group(1) in self.commands:
                heads[name.group(1)] = i
        ordered = sorted(heads.items(), key=lambda item: item[1])
        bounds = [line for _, line in ordered[1:]] + [end]
        return {name: (line, bound) for (name, line), bound in zip(ordered, bounds)}

    def test_usage_lists_commands(self):
        # Guards the parsing below: an empty list would make every other check pass.
        for command in ("keygen", "id", "listen", "connect", "ping", "demo"):
            self.assertIn(command, self.commands)
        self.assertIn("--seed", self.commands["listen"])

    def test_renders_without_warnings(self):
        self.assertIsNotNone(shutil.which("man"), "man is not installed (scripts/setup.sh installs man-db)")
        environment = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8", "MANROFFSEQ": ""}
        for width in ("80", "120"):
            result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", PAGE],
                                    env={**environment, "MANWIDTH": width}, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "", f"at width {width}")
        whatis = subprocess.run(["lexgrog", PAGE], env=environment, capture_output=True, text=True)
        self.assertEqual(whatis.returncode, 0, whatis.stdout + whatis.stderr)
        self.assertIn('"norvane-quic - ', whatis.stdout)

    def test_every_command_has_an_entry_and_a_synopsis(self):
        entries = self.command_entries()
        synopsis = self.lines[self.lines.index(".SH SYNOPSIS"):self.lines.index(".SH DESCRIPTION")]
        for command in self.commands:
            with self.subTest(command=command):
                self.assertIn(command, entries, "no entry under COMMANDS")
                names = [synopsis[i + 1] for i in range(len(synopsis) - 1) if synopsis[i] == ".SY norvane-quic"]
                self.assertTrue(any(re.match(rf"^\.B {re.escape(command)}$", n) for n in names), "not in SYNOPSIS")

    def test_every_option_is_documented_under_its_command(self):
        entries = self.command_entries()
        for command, options in self.commands.items():
            first, last = entries.get(command, (0, 0))
            headings = [self.entry_heading(i) or "" for i in range(first + 1, last)]
            for option in options:
                with self.subTest(command=command, option=option):
                    pattern = rf'^\.BI? {re.escape(roff(option))}(?: |$)'
                    self.assertTrue(any(re.match(pattern, h) for h in headings), "no entry for the option")

    def test_version_matches_the_tool(self):
        version = subprocess.run([TOOL, "--version"], capture_output=True, text=True, check=True).stdout.strip()
        title = next(line for line in self.lines if line.startswith(".TH "))
        self.assertIn(f'"{version}"', title)
        # The --version entry quotes the output as .RB \(lq "norvane-quic X.Y.Z" \(rq.
        self.assertIn(f'"{version}" \\(rq', "\n".join(self.lines))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
