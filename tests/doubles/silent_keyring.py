#!/usr/bin/python3
"""A Secret Service that never answers, as a keyring waiting on an unlock prompt nobody
answers is, on a private D-Bus session bus of its own.

    silent_keyring.py

Starts a session bus (which starts no services of its own), takes the name
org.freedesktop.secrets there, prints the bus's address, and then never reads a message:
every call to it waits until the caller's own time-out. When its stdin closes (its user has
ended) it stops the bus and ends.
"""
import os
import subprocess
import sys
import tempfile

import dbus

CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def main():
    with tempfile.TemporaryDirectory(prefix="tarnwick-silent-bus.") as scratch:
        config = os.path.join(scratch, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG % scratch)
        daemon = subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = daemon.stdout.readline().strip()
            bus = dbus.bus.BusConnection(address)
            bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
            print(address, flush=True)
            sys.stdin.read()
        finally:
            daemon.terminate()
            daemon.wait()


if __name__ == "__main__":
    main()
