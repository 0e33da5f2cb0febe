"""The page scripts and the dispatcher's command table agree: every command a page calls is in
the table, and every command of the table is called by some page or is one the page is known
never to call.

Reads the table from its source (app/src/bridge/command_table.cpp) and the calls from
ui/**/*.js: the command name is the first argument of any function whose name contains
"invoke" (invoke, invokeAskingForCode, ...), also when that argument picks one of two names.
Run: /usr/bin/python3 tests/ui/command_coverage.py [-v]
"""

import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TABLE = os.path.join(ROOT, "app", "src", "bridge", "command_table.cpp")
TABLE_HEADER = os.path.join(ROOT, "app", "src", "bridge", "command_table.hpp")
UI = os.path.join(ROOT, "ui")

# Registered, but no view has a control that needs them; the dispatcher's own description
# names exactly these two as never called by the page.
NOT_CALLED_BY_THE_PAGE = {
    # No view offers revoking all of a user's devices at once (the Users page edits and
    # deletes accounts; devices are handled one by one on the Peers page).
    "admin_revoke_user_devices",
    # The flag set by an enrolment that awaits approval; no view reads it (the Peers page
    # shows pending devices from the server's own device list).
    "tarn_pending_approval",
    # The settings page only asks whether launching at login is supported and how it is set;
    # the answer is always "no", so its login rows stay hidden and nothing toggles it.
    "tarn_toggle_autostart",
}

CALL = re.compile(r"\b\w*[Ii]nvoke\w*\(\s*([^,)]*)")
LITERAL = re.compile(r"""(['"`])([A-Za-z0-9_]+)\1""")


def table_commands():
    with open(TABLE) as f:
        names = re.findall(r'\{"([A-Za-z0-9_]+)",\s*Answered::', f.read())
    with open(TABLE_HEADER) as f:
        count = int(re.search(r"kCommandCount\s*=\s*(\d+)", f.read()).group(1))
    return names, count


def page_calls():
    """{command name: [files that call it]}"""
    calls = {}
    for folder, _dirs, files in os.walk(UI):
        for name in sorted(files):
            if not name.endswith(".js"):
                continue
            path = os.path.join(folder, name)
            with open(path) as f:
                source = f.read()
            for call in CALL.finditer(source):
                for literal in LITERAL.finditer(call.group(1)):
                    calls.setdefault(literal.group(2), []).append(os.path.relpath(path, ROOT))
    return calls


class CommandCoverageTest(unittest.TestCase):
    maxDiff = None

    def test_the_table_source_is_read_whole(self):
        names, count = table_commands()
        self.assertEqual(len(names), count, "the table source no longer reads as expected")
        self.assertEqual(len(set(names)), len(names), "a command is registered twice")

    def test_every_called_command_is_in_the_table(self):
        names, _count = table_commands()
        unknown = {name: files for name, files in page_calls().items() if name not in names}
        self.assertEqual(unknown, {}, "the page calls commands the dispatcher does not have")

    def test_every_command_is_called_or_known_to_be_unused(self):
        names, _count = table_commands()
        calls = page_calls()
        uncalled = [name for name in names
                    if name not in calls and name not in NOT_CALLED_BY_THE_PAGE]
        self.assertEqual(uncalled, [], "commands no page calls")
        called_anyway = sorted(NOT_CALLED_BY_THE_PAGE & set(calls))
        self.assertEqual(called_anyway, [], "listed as never called, yet the page calls them")

    def test_the_reader_finds_calls_in_their_shapes(self):
        shapes = {
            "invoke('admin_list_networks', adminArgs())": ["admin_list_networks"],
            'await invoke("tarn_log_path")': ["tarn_log_path"],
            "invoke(off ? 'admin_mfa_disable' : 'admin_mfa_new_recovery_codes', x)":
                ["admin_mfa_disable", "admin_mfa_new_recovery_codes"],
            "invokeAskingForCode('wg_enroll', args)": ["wg_enroll"],
            "invoke(cmd, args)": [],
            "settings.admin_server_url = 'x'": [],
        }
        for source, expected in shapes.items():
            found = [lit.group(2) for call in CALL.finditer(source)
                     for lit in LITERAL.finditer(call.group(1))]
            self.assertEqual(found, expected, source)


if __name__ == "__main__":
    unittest.main()
