"""Checks docs/interface-names.md against the code: every name its table lists as fixed must still
be declared, outside comments, in the file the table names for it."""

import re
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "interface-names.md"
ROW = re.compile(r"^\| `([^`]+)` \| (.+) \|$")


def rows(text):
    """The (file, names) pairs of the table."""
    for line in text.splitlines():
        match = ROW.match(line)
        if match:
            yield match.group(1), re.findall(r"`([^`]+)`", match.group(2))


def code_of(path):
    """The file's text with its comments left out."""
    text = path.read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def missing_names(doc_text, root):
    """The (file, name) pairs of the table that the file does not declare."""
    missing = []
    for file, names in rows(doc_text):
        path = root / file
        code = code_of(path) if path.is_file() else ""
        missing += [(file, n) for n in names if not re.search(r"\b" + re.escape(n) + r"\b", code)]
    return missing


class InterfaceNamesTest(unittest.TestCase):
    def test_every_fixed_name_is_declared_where_the_page_says(self):
        text = DOC.read_text()
        self.assertGreater(len(list(rows(text))), 20, "the page's table was not found")
        self.assertEqual(missing_names(text, ROOT), [])

    def test_a_renamed_moved_or_commented_out_name_is_found(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = Path(tmp)
            (tree / "lib").mkdir()
            (tree / "lib" / "a.h").write_text("int qap_a_kept(void);\n// int qap_a_gone(void);\n")
            doc = "| `lib/a.h` | `qap_a_kept`, `qap_a_gone`, `qap_a_renamed` |\n| `lib/b.h` | `qap_b` |\n"
            self.assertEqual(missing_names(doc, tree),
                             [("lib/a.h", "qap_a_gone"), ("lib/a.h", "qap_a_renamed"), ("lib/b.h", "qap_b")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
