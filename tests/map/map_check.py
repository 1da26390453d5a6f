#!/usr/bin/python3
"""Checks that every path, function and constant ARCHITECTURE.md names
exists where it says.

The map is read in units: a table row, a heading, or a paragraph or list
item (its lines up to the next blank line, row, heading or item). Only
names in backticks are claims; in each unit:

- A path is a name with a "/" that starts at a top-level entry of the tree
  (`manager/VexaManager.cpp`, `manager/display/`, `scripts/test`): it
  exists. A bare file name (`VexaManagerFiles.cpp`) lies in a folder the
  unit names, beside a file it names, or, when the unit names neither,
  anywhere in the tree. Names with a placeholder (`<`, `*`), absolute or
  home paths, and the build folders are not the tree's and are left alone.
- The unit's files are the paths and bare file names it names, each header
  or source with its pair (`Foo.h` with `Foo.cpp`), and the files below a
  folder it names.
- A constant is a name whose last part is `k` and a capital (`kMaxClients`,
  `RecordServer::kRecordTimeout`): it is defined (`kName =`, `kName{`,
  `kName[...] =`) in one of the unit's files, or in the pair named after its
  class (`RecordServer.h`, `RecordServer.cpp`); a unit that names no file
  and no class with a pair looks in the whole tree.
- A function (or class, slot, signal, member) is any other name made of
  identifiers joined by `::`, optionally ending in `()`. `Class::name` is
  found when a candidate file holds `Class::name`, or holds the class
  (`class Class`, `struct Class`, `namespace Class`) and the word `name`;
  the candidates are the unit's files and the pair named after the class
  with its siblings (`VexaManager.cpp`, `VexaManagerFiles.cpp`). A bare
  `name` is found when one of the unit's files holds the word; a unit that
  names no file makes no claim about where a bare name lives.

Each false claim is one line: "ARCHITECTURE.md:LINE: ...".
"""

import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.cpp', '.c', '.hpp')
FILE_SUFFIXES = SOURCE_SUFFIXES + ('.py', '.md', '.txt', '.xml', '.proto', '.cmake', '.map', '.json', '.sh')
SKIPPED_DIRS = {'.git', '__pycache__'}

IDENTIFIER = r'~?[A-Za-z_]\w*'
QUALIFIED = re.compile(r'^(?:[A-Za-z_]\w*::)*' + IDENTIFIER + r'(?:\(\))?$')
CONSTANT = re.compile(r'^k[A-Z]\w*$')
BACKTICKED = re.compile(r'`([^`\n]+)`')


class Tree:
    """The files of the source tree, read on demand."""

    def __init__(self, root):
        self.root = root
        self.files = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not self._is_build(folder, d)]
            for name in names:
                self.files.append(os.path.relpath(os.path.join(folder, name), root))
        self.files.sort()
        self.top = {entry for entry in os.listdir(root) if entry not in SKIPPED_DIRS}
        self.by_name = {}
        for f in self.files:
            self.by_name.setdefault(os.path.basename(f), []).append(f)
        self.headers_by_lower = {}
        for f in self.files:
            if f.endswith('.h'):
                self.headers_by_lower.setdefault(os.path.basename(f).lower(), []).append(f)
        self._texts = {}

    def _is_build(self, folder, name):
        return os.path.samefile(folder, self.root) and (name == 'build' or name.startswith('build-'))

    def exists(self, path):
        return os.path.exists(os.path.join(self.root, path))

    def is_dir(self, path):
        return os.path.isdir(os.path.join(self.root, path))

    def text(self, path):
        if path not in self._texts:
            try:
                with open(os.path.join(self.root, path), encoding='utf-8', errors='replace') as f:
                    self._texts[path] = f.read()
            except (IsADirectoryError, FileNotFoundError):
                self._texts[path] = ''
        return self._texts[path]

    def below(self, folder):
        prefix = folder.rstrip('/') + '/'
        return [f for f in self.files if f.startswith(prefix)]

    def pair(self, path):
        stem, suffix = os.path.splitext(path)
        if suffix not in SOURCE_SUFFIXES:
            return []
        return [stem + s for s in SOURCE_SUFFIXES if stem + s != path and self.exists(stem + s)]

    def class_files(self, name):
        """The pair named after a class, with its siblings (Name*.cpp); the
        case of the file name aside (runtime.h holds Runtime)."""
        found = []
        lower = name.lower()
        for header in self.headers_by_lower.get(lower + '.h', []):
            folder = os.path.dirname(header)
            found += [f for f in self.files
                      if os.path.dirname(f) == folder and os.path.basename(f).lower().startswith(lower)
                      and f.endswith(SOURCE_SUFFIXES)]
        return found


def blocks(lines):
    """Yields lists of (line number, text): table rows, headings, and
    paragraphs or list items (their lines up to the next blank line, row,
    heading or item). Fenced code is skipped."""
    block = []
    in_code = False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if stripped.startswith('```'):
            in_code = not in_code
            if block:
                yield block
                block = []
            continue
        if in_code:
            continue
        starts_new = (not stripped or stripped.startswith('|') or stripped.startswith('#')
                      or re.match(r'^[-*] |^\d+\. ', stripped))
        if starts_new and block:
            yield block
            block = []
        if stripped:
            block.append((number, line))
        if stripped.startswith('|') or stripped.startswith('#'):
            yield block
            block = []
    if block:
        yield block


# A sentence ends at ".", "!" or "?" before a space and a capital, a
# backtick or an opening bracket; "e.g." and "i.e." end none.
SENTENCE_END = re.compile(r'(?<!e\.g\.)(?<!i\.e\.)(?<=[.!?])\s+(?=[A-Z`(*"])')


def sentences(block):
    """Splits a paragraph into sentences, each a list of (line number, text)."""
    pieces = [[]]
    for number, line in block:
        start = 0
        for match in SENTENCE_END.finditer(line):
            pieces[-1].append((number, line[start:match.start()]))
            pieces.append([])
            start = match.end()
        pieces[-1].append((number, line[start:]))
    return [p for p in pieces if any(text.strip() for _, text in p)]


def units(lines):
    """Yields (unit, is_table_row): each table row, with the table's header
    row in front of it, each heading, and each sentence of a paragraph."""
    header = None
    for block in blocks(lines):
        text = block[0][1].strip()
        if text.startswith('|'):
            if re.match(r'^\|[\s|:-]+\|$', text):
                continue
            if header is None:
                header = block
                yield block, True
            else:
                yield header + block, True
            continue
        header = None
        if text.startswith('#'):
            yield block, False
        else:
            for sentence in sentences(block):
                yield sentence, False


def is_tree_path(tree, name):
    if '/' not in name or re.search(r'[<>*%\s]', name):
        return False
    first = name.split('/', 1)[0]
    return first in tree.top and first != 'build' and not first.startswith('build-')


def is_file_name(name):
    return '/' not in name and name.endswith(FILE_SUFFIXES) and re.match(r'^[\w.+-]+$', name)


def defines_constant(text, name):
    return re.search(r'\b' + re.escape(name) + r'\s*(\[[^\]]*\]\s*)?[={(]', text) is not None


def holds_name(text, qualified):
    parts = qualified.split('::')
    word = parts[-1].lstrip('~')
    if len(parts) == 1:
        return re.search(r'(?<![\w])' + re.escape(word) + r'\b', text) is not None
    owner = parts[-2]
    if re.search(r'\b' + re.escape(owner) + r'::' + re.escape(parts[-1]) + r'\b', text):
        return True
    declares = re.search(r'\b(class|struct|namespace|enum class|enum)\s+(\w+::)*' + re.escape(owner) + r'\b', text)
    return declares is not None and re.search(r'\b' + re.escape(word) + r'\b', text) is not None


def socket_names(lines):
    """The names that head the rows of the tables under "## Sockets": the
    sockets' own names, which a row about a socket's bound names beside
    files that never spell them."""
    names = set()
    in_sockets = False
    for line in lines:
        if line.startswith('## '):
            in_sockets = line.strip() == '## Sockets'
        elif in_sockets and line.startswith('|'):
            first = line.split('|')[1]
            names.update(m.group(1) for m in BACKTICKED.finditer(first))
    return names


def check_unit(tree, unit, problems, sockets=frozenset()):
    claims = []  # (line number, name)
    for number, line in unit:
        for match in BACKTICKED.finditer(line):
            claims.append((number, match.group(1).strip()))

    paths, folders, bare_files = [], [], []
    for number, name in claims:
        if is_tree_path(tree, name):
            if not tree.exists(name.rstrip('/')):
                problems.append((number, f'the path `{name}` does not exist'))
            elif tree.is_dir(name):
                folders.append(name.rstrip('/'))
            else:
                paths.append(name)
        elif is_file_name(name):
            bare_files.append((number, name))

    named = [f'`{p}`' for p in dict.fromkeys(paths)] + [f'`{f}/`' for f in dict.fromkeys(folders)]
    named_dirs = list(dict.fromkeys(folders + [os.path.dirname(p) for p in paths]))
    for number, name in bare_files:
        beside = [os.path.join(d, name) for d in named_dirs if tree.exists(os.path.join(d, name))]
        everywhere = tree.by_name.get(name, [])
        if beside:
            paths += beside
        elif not everywhere:
            problems.append((number, f'no file `{name}` in the tree'))
        elif named_dirs and len(everywhere) == 1:
            # One file of that name: the line says where it is, and it is not there.
            where = ', '.join(f'`{d}/`' for d in named_dirs)
            problems.append((number, f'`{name}` is `{everywhere[0]}`, not in {where}'))
        # A name many folders hold (main.cpp, CMakeLists.txt) names each one's own.

    files = []
    for p in paths:
        files += [p] + tree.pair(p)
    for folder in folders:
        files += tree.below(folder)
    files = list(dict.fromkeys(files))
    sources = [f for f in tree.files if f.endswith(SOURCE_SUFFIXES)]

    for number, name in claims:
        if (is_tree_path(tree, name) or is_file_name(name) or not QUALIFIED.match(name)
                or not re.search('[A-Za-z]', name) or name in sockets):
            continue
        name = name[:-2] if name.endswith('()') else name
        parts = name.split('::')
        # Class::member lives with its class; namespace::Class with itself.
        owner_files = []
        if len(parts) > 1:
            owner_files = tree.class_files(parts[-2])
            if parts[-1][0].isupper():
                owner_files += tree.class_files(parts[-1])
        candidates = list(dict.fromkeys(files + owner_files))
        where = ', '.join(named + [f'`{f}`' for f in owner_files if f not in files])
        if CONSTANT.match(parts[-1]):
            if not any(defines_constant(tree.text(f), parts[-1]) for f in candidates or sources):
                problems.append((number, f'the constant `{name}` is not defined '
                                 + (f'in {where} (or the pairs)' if candidates else 'anywhere in the tree')))
        elif len(parts) > 1:
            if not any(holds_name(tree.text(f), name) for f in candidates or sources):
                problems.append((number, f'`{name}` is not '
                                 + (f'in {where} (or the pairs)' if candidates else 'anywhere in the tree')))
        elif files:
            if not any(holds_name(tree.text(f), name) for f in files):
                problems.append((number, f'`{name}` is not in {", ".join(named)} (or the pairs)'))


def check(map_path, root):
    """The false claims of the map at map_path about the tree at root, as
    (line number, what is wrong), in the map's order."""
    tree = Tree(root)
    with open(map_path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    problems = []
    sockets = socket_names(lines)
    for unit, _ in units(lines):
        check_unit(tree, unit, problems, sockets)
    return sorted(set(problems))


def main(argv):
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
    map_path = argv[1] if len(argv) > 1 else os.path.join(root, 'ARCHITECTURE.md')
    problems = check(map_path, root)
    shown = os.path.relpath(map_path)
    for number, what in problems:
        print(f'{shown}:{number}: {what}')
    if problems:
        print(f'{len(problems)} claim(s) of the map are false')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
