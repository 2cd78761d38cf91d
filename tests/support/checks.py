"""The checks of the Python test scripts: each failed check is printed and
counted, and the script's status says whether any failed."""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond


def outcome():
    """The script's exit status: 1 after any failed check, else 0."""
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("passed")
    return 0
