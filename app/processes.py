"""What /proc tells of a process, for the whole-program suites."""


def process_state(pid):
    """The state letter /proc gives for `pid` ("R", "S", "T", ...), or ""."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""
