#!/usr/bin/python3
"""An SMB client of a Samba share, for tests/samba_test.sh: it holds a
ticket open with a batch oplock, as a Windows ticket processor or file
manager does, or reads a ticket through the share.

Usage: samba_client.py CONF SHARE PASSWORD hold NAME ack|never
       samba_client.py CONF SHARE PASSWORD read NAME

hold: opens NAME with a batch oplock and prints "held" once the server
granted one; waits for the server to break it and prints "break"; with
"ack", closes the file, which acknowledges the break, prints "closed" and
ends; with "never", keeps it open and answers nothing until it is killed.
read: prints the bytes of NAME, read through a fresh open of the share.

The client speaks SMB1, whose clients acknowledge a break; Samba's Python
client for SMB2 drops the connection on one instead.
"""
import sys
import time

from samba import credentials
from samba.samba3 import libsmb_samba_internal as libsmb
from samba.samba3 import param

# From the SMB1 protocol: NT_CREATE_ANDX's flags asking for an oplock, a
# batch one, and the access a ticket processor asks for.
REQUEST_OPLOCK = 0x2
REQUEST_BATCH_OPLOCK = 0x4
GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
FILE_SHARE_READ = 0x1
FILE_SHARE_WRITE = 0x2


def connect(conf, share, password):
    lp = param.get_context()
    lp.load(conf)
    creds = credentials.Credentials()
    creds.guess(lp)
    creds.set_username("root")
    creds.set_password(password)
    return libsmb.Conn("127.0.0.1", share, lp, creds, force_smb1=True, multi_threaded=True)


def say(line):
    print(line, flush=True)


def hold(conn, name, mode):
    fnum = conn.create(
        Name=name,
        CreateFlags=REQUEST_OPLOCK | REQUEST_BATCH_OPLOCK,
        DesiredAccess=GENERIC_READ | GENERIC_WRITE,
        ShareAccess=FILE_SHARE_READ | FILE_SHARE_WRITE,
    )
    say("held")
    conn.get_oplock_break()
    say("break")
    if mode == "ack":
        conn.close(fnum)
        say("closed")
        return
    while True:
        time.sleep(3600)


def main(argv):
    conf, share, password, command, name = argv[1:6]
    conn = connect(conf, share, password)
    if command == "hold":
        hold(conn, name, argv[6])
    else:
        sys.stdout.buffer.write(conn.loadfile(name))
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv)
