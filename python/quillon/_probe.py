"""Builds the network of a cfg file in a child process, so that a cfg the library refuses (which ends
the process that builds it) becomes a quillon.Error in the caller instead of ending the interpreter.

usage: python -m quillon._probe <cfg>   (the library comes from $QUILLON_LIBRARY)
Exit status 0 when the network builds; otherwise the library's messages are on standard error.
"""
import os
import sys

from quillon._library import FATAL_HANDLER, has, open_library


def main():
    lib, _ = open_library()
    lib.set_verbosity(0)
    if has(lib, "set_fatal_error_handler"):
        # Nothing in this process needs to survive: report the message plainly and end here.
        def report(message):
            sys.stderr.write((message or b"").decode(errors="replace") + "\n")
            sys.stderr.flush()
            os._exit(1)
        handler = FATAL_HANDLER(report)
        lib.set_fatal_error_handler(handler)
    net = lib.load_network_custom(sys.argv[1].encode(), None, 0, 1)
    if not net:
        sys.exit(1)
    lib.free_network_ptr(net)
    return 0


if __name__ == "__main__":
    sys.exit(main())
