#!/usr/bin/env python3
"""Stand-in for macOS `security`, generic-password items only.

The keychain is a folder of files under the sim folder (TOLVI_SIM_DIR, else
~/.tolvi-sim):

    keychain/<service>+<account>        the password, exactly, mode 0600
    keychain/attrs/<service>+<account>  JSON: service, account, label, trusted apps

Service and account are percent-encoded in file names ("+" never survives the
encoding, so the split is unambiguous).

Commands, with the tool's own exit statuses:

    find-generic-password   [-s S] [-a A] [-l L] [-w] [-g]   not found: 44
    delete-generic-password [-s S] [-a A] [-l L]             not found: 44
    add-generic-password    -s S -a A [-w PW | -X HEX] [-T APP]... [-U]
                                                             exists without -U: 45
    security -i             one command per line on stdin (shell-like quoting);
                            exit status of the last command

Switches: security.fail (every call), security.find.fail, security.add.fail,
security.delete.fail (that operation only): content to stderr, exit 1.

security.find.status, security.add.status, security.delete.status: an OSStatus
(e.g. -25308, a locked keychain) that operation gets from the Keychain. Like
the real tool it exits with the status's low byte (-25308: 36, -25293: 51,
-128: 128). A find that cannot read the password prints nothing (the real tool
reports only a failed search, and that as "not found"); add and delete print
"security: <call>: <the status's text>".

calls.log gets the argument list as received; for -i only "security -i", since
the commands on stdin carry passwords.
"""

import getopt
import json
import os
import shlex
import sys

TOOL = "security"
SIM_DIR = os.environ.get("TOLVI_SIM_DIR") or os.path.join(
    os.environ.get("HOME", ""), ".tolvi-sim")
KEYCHAIN = os.path.join(SIM_DIR, "keychain")
ATTRS = os.path.join(KEYCHAIN, "attrs")
# Where a Mac keeps the login keychain; shown in listings only.
KEYCHAIN_SHOWN = os.path.join(os.environ.get("HOME", ""),
                              "Library/Keychains/login.keychain-db")

NOT_FOUND = ("security: SecKeychainSearchCopyNext: The specified item could "
             "not be found in the keychain.")
EXISTS = ("security: SecKeychainItemCreateFromContent (<default>): The "
          "specified item already exists in the keychain.")

# The Security framework's words for the statuses a test is likely to ask for.
STATUS_TEXT = {
    -128: "The user canceled the operation.",
    -25291: "No keychain is available. You may need to restart your computer.",
    -25293: "The user name or passphrase you entered is not correct.",
    -25294: "The specified keychain could not be found.",
    -25299: "The specified item already exists in the keychain.",
    -25300: "The specified item could not be found in the keychain.",
    -25307: "A default keychain could not be found.",
    -25308: "User interaction is not allowed.",
    -34018: "A required entitlement isn't present.",
}

SAFE = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")


def enc(text):
    return text.encode("utf-8", "surrogateescape")


def dec(data):
    return data.decode("utf-8", "surrogateescape")


def log_call(args):
    sim = os.environ.get("TOLVI_SIM_DIR")
    if not sim:
        return
    fields = [TOOL]
    for a in args:
        fields.append(a.replace("\\", "\\\\").replace("\t", "\\t")
                      .replace("\r", "\\r").replace("\n", "\\n"))
    os.makedirs(sim, exist_ok=True)
    with open(os.path.join(sim, "calls.log"), "ab") as f:
        f.write(enc("\t".join(fields) + "\n"))


def fail_switch(name):
    """Prints the switch file to stderr and returns True when it exists."""
    path = os.path.join(SIM_DIR, name)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return False
    except IsADirectoryError:
        data = b""
    sys.stdout.flush()
    sys.stderr.buffer.write(data)
    sys.stderr.flush()
    return True


def status_switch(op):
    """The OSStatus in security.<op>.status, or None."""
    try:
        with open(os.path.join(SIM_DIR, "security.%s.status" % op), "rb") as f:
            return int(f.read().strip() or b"0")
    except (FileNotFoundError, ValueError):
        return None


def refuse(status, call):
    """What the tool does when the Keychain answers `status`: its low byte is
    the exit status; `call` (when given) names the failed call on stderr."""
    if call:
        err("security: %s: %s" % (call, STATUS_TEXT.get(status, "Unknown error: %d" % status)))
    return status & 0xFF


def err(msg):
    sys.stdout.flush()
    sys.stderr.buffer.write(enc(msg + "\n"))
    sys.stderr.flush()


def out(text):
    sys.stdout.buffer.write(enc(text))
    sys.stdout.flush()


def quote(text):
    return "".join(chr(b) if b in SAFE else "%%%02X" % b for b in enc(text))


def unquote(name):
    raw = bytearray()
    i = 0
    while i < len(name):
        if name[i] == "%":
            raw.append(int(name[i + 1:i + 3], 16))
            i += 3
        else:
            raw += name[i].encode()
            i += 1
    return dec(bytes(raw))


def item_name(service, account):
    return quote(service) + "+" + quote(account)


def read_attrs(name):
    try:
        with open(os.path.join(ATTRS, name), "rb") as f:
            return json.loads(dec(f.read()))
    except (OSError, ValueError):
        return {}


def items():
    """Stored items as (file name, service, account, attrs), in name order."""
    try:
        names = sorted(os.listdir(KEYCHAIN))
    except OSError:
        return []
    found = []
    for name in names:
        if "+" not in name or name.startswith("#") or not os.path.isfile(os.path.join(KEYCHAIN, name)):
            continue
        service, _, account = name.partition("+")
        try:
            found.append((name, unquote(service), unquote(account), read_attrs(name)))
        except ValueError:
            continue
    return found


def match(service, account, label):
    for name, s, a, attrs in items():
        if service is not None and s != service:
            continue
        if account is not None and a != account:
            continue
        if label is not None and attrs.get("label", s) != label:
            continue
        return name, s, a, attrs
    return None


def write_private(path, data):
    """Writes the file whole through a temporary name: readers never see half."""
    # "#" is always percent-encoded in item names, so a leftover temporary
    # file is never mistaken for an item.
    tmp = os.path.join(os.path.dirname(path), "#%s.%d" % (os.path.basename(path), os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, data)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def listing(service, account, attrs):
    label = attrs.get("label", service)
    return ('keychain: "%s"\nversion: 512\nclass: "genp"\nattributes:\n'
            '    "acct"<blob>="%s"\n    "labl"<blob>="%s"\n    "svce"<blob>="%s"\n'
            % (KEYCHAIN_SHOWN, account, label, service))


class Usage(Exception):
    pass


def parse(args, spec):
    try:
        opts, _rest = getopt.getopt(args, spec)
    except getopt.GetoptError as e:
        raise Usage(str(e))
    return opts


def cmd_find(args):
    opts = parse(args, "a:c:C:D:G:j:l:r:s:gw")
    service = account = label = None
    show_pw = only_pw = False
    for o, v in opts:
        if o == "-s":
            service = v
        elif o == "-a":
            account = v
        elif o == "-l":
            label = v
        elif o == "-g":
            show_pw = True
        elif o == "-w":
            only_pw = True
    if fail_switch("security.find.fail"):
        return 1
    status = status_switch("find")
    if status is not None:
        return refuse(status, "SecKeychainSearchCopyNext" if status == -25300 else None)
    hit = match(service, account, label)
    if hit is None:
        err(NOT_FOUND)
        return 44
    name, s, a, attrs = hit
    with open(os.path.join(KEYCHAIN, name), "rb") as f:
        password = dec(f.read())
    if only_pw:
        out(password + "\n")
    else:
        out(listing(s, a, attrs))
        if show_pw:
            err('password: "%s"' % password)
    return 0


def cmd_delete(args):
    opts = parse(args, "a:c:C:D:G:j:l:r:s:")
    service = account = label = None
    for o, v in opts:
        if o == "-s":
            service = v
        elif o == "-a":
            account = v
        elif o == "-l":
            label = v
    if fail_switch("security.delete.fail"):
        return 1
    status = status_switch("delete")
    if status is not None:
        return refuse(status, "SecKeychainItemDelete")
    hit = match(service, account, label)
    if hit is None:
        err(NOT_FOUND)
        return 44
    name, s, a, attrs = hit
    os.unlink(os.path.join(KEYCHAIN, name))
    try:
        os.unlink(os.path.join(ATTRS, name))
    except FileNotFoundError:
        pass
    out(listing(s, a, attrs) + "password has been deleted.\n")
    return 0


def cmd_add(args):
    if args and args[-1] == "-w":
        # The real tool would prompt on the terminal; nothing here can answer.
        raise Usage("-w without a password prompts on a terminal, which this "
                    "keychain does not simulate")
    opts = parse(args, "a:c:C:D:G:j:l:r:s:T:w:X:AU")
    service = account = ""
    password = ""
    label = None
    comment = None
    apps = []
    any_app = update = False
    for o, v in opts:
        if o == "-s":
            service = v
        elif o == "-a":
            account = v
        elif o == "-l":
            label = v
        elif o == "-j":
            comment = v
        elif o == "-w":
            password = v
        elif o == "-X":
            try:
                password = dec(bytes.fromhex(v))
            except ValueError:
                raise Usage("-X needs hexadecimal data")
        elif o == "-T":
            apps.append(v)
        elif o == "-A":
            any_app = True
        elif o == "-U":
            update = True
    if fail_switch("security.add.fail"):
        return 1
    status = status_switch("add")
    if status is not None:
        return refuse(status, "SecKeychainItemCreateFromContent (<default>)")
    name = item_name(service, account)
    path = os.path.join(KEYCHAIN, name)
    if os.path.exists(path) and not update:
        err(EXISTS)
        return 45
    os.makedirs(ATTRS, mode=0o700, exist_ok=True)
    os.chmod(KEYCHAIN, 0o700)
    attrs = {"service": service, "account": account,
             "label": label if label is not None else service,
             "comment": comment, "trusted_apps": apps, "any_app": any_app}
    write_private(path, enc(password))
    write_private(os.path.join(ATTRS, name), enc(json.dumps(attrs) + "\n"))
    return 0


COMMANDS = {
    "find-generic-password": cmd_find,
    "delete-generic-password": cmd_delete,
    "add-generic-password": cmd_add,
}


def run(argv):
    """Runs one command; returns its exit status."""
    if not argv:
        return 0
    fn = COMMANDS.get(argv[0])
    if fn is None:
        err('security: unknown command "%s"' % argv[0])
        return 1
    try:
        return fn(argv[1:])
    except Usage as e:
        err("security: %s: %s" % (argv[0], e))
        return 2
    except OSError as e:
        err("security: %s: %s" % (argv[0], e))
        return 1


def interactive():
    status = 0
    for raw in sys.stdin.buffer:
        line = dec(raw).rstrip("\r\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            argv = shlex.split(line)
        except ValueError as e:
            err("security: %s" % e)
            status = 1
            continue
        if argv and argv[0] in ("quit", "exit"):
            break
        status = run(argv)
    return status


def main(args):
    log_call(args)
    if args == ["-i"]:
        if fail_switch("security.fail"):
            # Read what the caller sends before failing, so its write does not
            # race against our exit.
            sys.stdin.buffer.read()
            return 1
        return interactive()
    if fail_switch("security.fail"):
        return 1
    if not args or args[0].startswith("-"):
        err("usage: security [-i] [command [options]]\n"
            "  commands: " + ", ".join(COMMANDS))
        return 2
    return run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
