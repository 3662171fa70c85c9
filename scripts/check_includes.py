#!/usr/bin/env python3
"""Checks the include graph of the product sources.

A module is a header and its source (x.h + x.cpp); its edges are the #include "..."
lines of both. A source without a header of its own (x_more.cpp) belongs to the module
whose header it includes and whose name its own begins with (x). Fails (exit status 1, one line per fault) when the modules of core/,
pipeline/, splash/, launcher/ and src/ include each other in a circle, when an
include points upward (core/ includes nothing of launcher/, pipeline/ or splash/,
pipeline/ nothing of launcher/ or splash/), or when a header declares a function that
another module defines: its callers would depend on that module without an include
to show it.

Usage: check_includes.py [SOURCE_ROOT]   (default: the folder above this script)
"""
import os
import re
import sys

FOLDERS = ("core", "pipeline", "splash", "launcher", "src")
FORBIDDEN = {
    "core": ("launcher", "pipeline", "splash"),
    "pipeline": ("launcher", "splash"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def product_files(root):
    for top in FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def resolve(root, including, target, known):
    """Includes are written from the source root; a bare name is looked up beside the file."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target)).replace(os.sep, "/")
    for candidate in (target, beside):
        if candidate in known:
            return candidate
    return None


def module_of(path):
    return os.path.splitext(path)[0]


def owners(root, files, known):
    """The module of each file: its own name, or for a source without a header the
    module it implements a part of."""
    owner = {}
    for path in files:
        mod = module_of(path)
        owner[path] = mod
        if not path.endswith(".cpp") or mod + ".h" in known:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                target = m and resolve(root, path, m.group(1), known)
                if target and mod.startswith(module_of(target) + "_"):
                    if len(module_of(target)) > len(owner[path]) or owner[path] == mod:
                        owner[path] = module_of(target)
    return owner


def read_graph(root):
    files = list(product_files(root))
    known = set(files)
    owner = owners(root, files, known)
    faults = misplaced_declarations(root, files, owner)
    edges = {}   # module -> {module: "file:line"} (first include line that makes the edge)
    for path in files:
        mod = owner[path]
        edges.setdefault(mod, {})
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1), known)
                if target is None:
                    continue
                top = path.split("/", 1)[0]
                if target.split("/", 1)[0] in FORBIDDEN.get(top, ()):
                    faults.append("%s:%d: %s/ includes %s" % (path, number, top, target))
                other = owner[target]
                if other != mod:
                    edges[mod].setdefault(other, "%s:%d" % (path, number))
    return edges, faults


NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DIRECTIVE = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)
ATTRIBUTE = re.compile(r'\[\[.*?\]\]|__attribute__\s*\(\(.*?\)\)', re.S)
CALLED = re.compile(r'(~?[A-Za-z_][\w:]*)\s*$')
NOT_FUNCTIONS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype",
                 "static_assert", "alignas", "noexcept", "operator"}


def code_only(text):
    """Comments and literals blanked (line ends kept, so line numbers hold), directives dropped."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0)) if m.group(0)[0] == "/" else '""'
    text = NOISE.sub(blank, text)
    return DIRECTIVE.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def function_name(statement):
    """The name of the free function a file-scope statement declares or defines, or None."""
    head = ATTRIBUTE.sub(" ", statement).strip()
    paren = head.find("(")
    if paren < 0 or "=" in head[:paren]:
        return None
    first = head.split(None, 1)[0] if head.split() else ""
    if first in ("typedef", "using", "friend", "struct", "class", "union", "enum", "static"):
        return None
    m = CALLED.search(head[:paren])
    if not m or "::" in m.group(1) or m.group(1) in NOT_FUNCTIONS:
        return None
    return m.group(1)


def file_scope_functions(text):
    """(name, line, is_definition) for each free function a file declares or defines at
    file scope; the bodies of namespaces and extern "C" blocks count as file scope, an
    unnamed namespace's names are the file's own and left out."""
    found = []
    scopes = []        # one per open brace: "named" or "unnamed" namespace, or "body"
    statement, start = [], None
    line = 1
    for ch in code_only(text):
        if ch == "\n":
            line += 1
        if "body" in scopes:
            if ch == "{":
                scopes.append("body")
            elif ch == "}":
                scopes.pop()
                if "body" not in scopes:
                    statement, start = [], None
            continue
        if ch not in ";{}":
            if start is None and not ch.isspace():
                start = line
            statement.append(ch)
            continue
        words = "".join(statement).split()
        if ch == "}":
            if scopes:
                scopes.pop()
        elif ch == "{" and words[:1] == ["namespace"]:
            scopes.append("unnamed" if len(words) == 1 else "named")
        elif ch == "{" and words[:2] == ["extern", '""']:
            scopes.append("named")
        else:
            name = function_name(" ".join(words))
            if name and "unnamed" not in scopes:
                found.append((name, start, ch == "{"))
            if ch == "{":
                scopes.append("body")
        statement, start = [], None
    return found


def misplaced_declarations(root, files, owner):
    """A function declared in one module's header and defined only in other modules."""
    defined = {}    # name -> {module: "file:line"}
    declared = []   # (name, module, "file:line")
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, line, is_definition in file_scope_functions(text):
            where = "%s:%d" % (path, line)
            if is_definition:
                defined.setdefault(name, {}).setdefault(owner[path], where)
            elif path.endswith(".h"):
                declared.append((name, owner[path], where))
    faults = []
    for name, mod, where in declared:
        homes = defined.get(name, {})
        if homes and mod not in homes:
            other = sorted(homes)[0]
            faults.append("%s: %s declared here but defined in %s (%s)"
                          % (where, name, other, homes[other]))
    return faults


def circles(edges):
    """Depth-first search; every edge back to a module on the current road closes a circle."""
    found = []
    state = {}   # module -> 1 while on the road, 2 when done
    for start in sorted(edges):
        if start in state:
            continue
        road = [start]
        state[start] = 1
        stack = [iter(sorted(edges[start]))]
        while stack:
            nxt = next(stack[-1], None)
            if nxt is None:
                state[road.pop()] = 2
                stack.pop()
                continue
            if state.get(nxt) == 1:
                loop = road[road.index(nxt):] + [nxt]
                where = [edges[a][b] for a, b in zip(loop, loop[1:])]
                found.append("include circle: %s (%s)" % (" -> ".join(loop), ", ".join(where)))
            elif nxt not in state:
                state[nxt] = 1
                road.append(nxt)
                stack.append(iter(sorted(edges.get(nxt, {}))))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    edges, faults = read_graph(root)
    if not edges:
        print("no product sources under %s" % root)
        return 1
    faults += circles(edges)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%d modules, no include circle, no upward include, no declaration away from its "
          "definition" % len(edges))
    return 0


if __name__ == "__main__":
    sys.exit(main())
