#!/usr/bin/env python3
"""Checks udev rules files line by line, as udev's rule parser reads them.

    check_udev_rules.py FILE...     every line parses, or the reasons, exit 1
    check_udev_rules.py --self-test the checker against rules with known faults

A rule is comma-separated KEY OP "VALUE" pairs on one line (a trailing
backslash continues it). Keys are udev's (udev(7)); match keys take == and
!=, assignment keys =, +=, -= and :=, a few both. Values are double-quoted.
Every GOTO has its LABEL after it. Lines that set KRM4420_ADAPTER are the
adapter list: their IDs must be four lower-case hex digits.
"""
import re
import sys

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
# key -> (operators, takes {attribute}, attribute optional)
KEYS = {
    "ACTION": (MATCH, False, False),
    "DEVPATH": (MATCH, False, False),
    "KERNEL": (MATCH, False, False),
    "KERNELS": (MATCH, False, False),
    "SUBSYSTEM": (MATCH, False, False),
    "SUBSYSTEMS": (MATCH, False, False),
    "DRIVER": (MATCH, False, False),
    "DRIVERS": (MATCH, False, False),
    "ATTRS": (MATCH, True, False),
    "TAGS": (MATCH, False, False),
    "TEST": (MATCH, True, True),
    "RESULT": (MATCH, False, False),
    "CONST": (MATCH, True, False),
    "PROGRAM": (MATCH, False, False),
    "ATTR": (MATCH | ASSIGN, True, False),
    "SYSCTL": (MATCH | ASSIGN, True, False),
    "ENV": (MATCH | ASSIGN, True, False),
    "TAG": (MATCH | ASSIGN, False, False),
    "NAME": (MATCH | ASSIGN, False, False),
    "SYMLINK": (MATCH | ASSIGN, False, False),
    "OWNER": (ASSIGN, False, False),
    "GROUP": (ASSIGN, False, False),
    "MODE": (ASSIGN, False, False),
    "SECLABEL": (ASSIGN, True, False),
    "RUN": (ASSIGN, True, True),
    "IMPORT": ({"=", "=="}, True, False),
    "OPTIONS": (ASSIGN, False, False),
    "LABEL": ({"="}, False, False),
    "GOTO": ({"="}, False, False),
}
PAIR = re.compile(r'\s*([A-Z]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,?)')


def logical_lines(text):
    """(line number, text) of each rule, continuations joined."""
    pending, start = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield start, pending + line
        pending = ""
    if pending:
        yield start, pending


def parse_rule(rule):
    """The (key, attribute, operator, value) pairs of a rule, or raises ValueError."""
    pairs, at = [], 0
    while at < len(rule):
        m = PAIR.match(rule, at)
        if not m:
            raise ValueError(f"no KEY OP \"VALUE\" at column {at + 1}: {rule[at:at + 30]!r}")
        key, attribute, op, value, comma = m.groups()
        if key not in KEYS:
            raise ValueError(f"unknown key {key}")
        ops, takes_attribute, attribute_optional = KEYS[key]
        if attribute is None and takes_attribute and not attribute_optional:
            raise ValueError(f"{key} needs {{attribute}}")
        if attribute is not None and not takes_attribute:
            raise ValueError(f"{key} takes no {{attribute}}")
        if op not in ops:
            raise ValueError(f"{key} does not take {op}")
        pairs.append((key, attribute, op, value))
        at = m.end()
        if not comma and at < len(rule):
            raise ValueError(f"no comma before column {at + 1}")
        if comma and at >= len(rule.rstrip()):
            raise ValueError("a comma ends the rule")
    return pairs


def check(text):
    """Reasons, one per faulty line; none for a sound file."""
    problems, gotos, labels = [], [], {}
    for number, rule in logical_lines(text):
        stripped = rule.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            pairs = parse_rule(stripped)
        except ValueError as e:
            problems.append(f"line {number}: {e}")
            continue
        for key, attribute, op, value in pairs:
            if key == "GOTO":
                gotos.append((number, value))
            if key == "LABEL":
                labels.setdefault(value, number)
            if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
                problems.append(f"line {number}: MODE {value!r} is no octal mode")
        values = {(k, a): v for k, a, o, v in pairs}
        if ("ENV", "KRM4420_ADAPTER") in values and ("ATTRS", "idVendor") in values:
            for id_key in ("idVendor", "idProduct"):
                if not re.fullmatch(r"[0-9a-f]{4}", values.get(("ATTRS", id_key), "")):
                    problems.append(f"line {number}: {id_key} must be four lower-case hex digits")
    for number, label in gotos:
        if labels.get(label, 0) <= number:
            problems.append(f"line {number}: GOTO {label!r} has no LABEL after it")
    return problems


SELF_TEST = [
    # (name, rules, words of the expected reason; None: sound)
    ("sound", 'ACTION=="remove", GOTO="end"\nENV{X}="1", MODE="0660"\nLABEL="end"\n', None),
    ("continued line", 'SUBSYSTEM=="tty", \\\n  GROUP="dialout"\n', None),
    ("unknown key", 'SUBSYSTEM=="tty", FOO=="bar"\n', "unknown key FOO"),
    ("missing comma", 'SUBSYSTEM=="tty" ENV{X}="1"\n', "no comma"),
    ("trailing comma", 'SUBSYSTEM=="tty",\n', "a comma ends the rule"),
    ("assignment to a match key", 'ATTRS{idVendor}="0403"\n', "ATTRS does not take ="),
    ("match on an assignment key", 'GROUP=="dialout"\n', "GROUP does not take =="),
    ("unquoted value", 'SUBSYSTEM==tty\n', 'no KEY OP "VALUE"'),
    ("missing attribute", 'ENV="1"\n', "ENV needs {attribute}"),
    ("attribute where none goes", 'GROUP{x}="dialout"\n', "takes no {attribute}"),
    ("goto nowhere", 'GOTO="end"\n', "has no LABEL after it"),
    ("label before its goto", 'LABEL="end"\nGOTO="end"\n', "has no LABEL after it"),
    ("bad mode", 'MODE="rw-rw----"\n', "no octal mode"),
    ("upper-case ID", 'ATTRS{idVendor}=="10C4", ATTRS{idProduct}=="ea60", ENV{KRM4420_ADAPTER}="x"\n',
     "idVendor must be four lower-case hex digits"),
    ("short ID", 'ATTRS{idVendor}=="403", ATTRS{idProduct}=="6001", ENV{KRM4420_ADAPTER}="x"\n',
     "idVendor must be four lower-case hex digits"),
]


def self_test():
    failed = 0
    for name, rules, words in SELF_TEST:
        problems = check(rules)
        ok = (not problems) if words is None else any(words in p for p in problems)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {problems or 'sound'}")
        failed += not ok
    print(f"{len(SELF_TEST)} cases, {failed} failed")
    return 1 if failed else 0


def main(args):
    if args == ["--self-test"]:
        return self_test()
    if not args:
        print(__doc__)
        return 2
    failed = 0
    for path in args:
        with open(path, encoding="utf-8") as f:
            problems = check(f.read())
        for p in problems:
            print(f"{path}: {p}")
        print(f"{path}: {'sound' if not problems else f'{len(problems)} problems'}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
