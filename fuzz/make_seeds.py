#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere; it rewrites the seed files it knows and leaves every other
file (inputs that once found a fault, files kept from fuzzing) alone. Each
target's input layout is described at the top of its source file.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
IMEI = bytes.fromhex("0123456789ABCDEF")
IMEI_B = bytes.fromhex("0864209753186420")


def crc16(data):
    """CRC-16/X.25, as the trackers compute it."""
    reg = 0xFFFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return reg ^ 0xFFFF


def short(protocol, data, serial=1):
    body = bytes([len(data) + 5, protocol]) + data + struct.pack(">H", serial)
    return b"\x78\x78" + body + struct.pack(">H", crc16(body)) + b"\r\n"


def long_form(protocol, data, serial=1):
    body = struct.pack(">H", len(data) + 5) + bytes([protocol]) + data + struct.pack(">H", serial)
    return b"\x79\x79" + body + struct.pack(">H", crc16(body)) + b"\r\n"


STAMP = bytes([21, 3, 4, 5, 6, 7])
LAT = struct.pack(">I", int(52.52 * 1800000))
LON = struct.pack(">I", int(13.405 * 1800000))
# Location block: stamp, field, latitude, longitude, field, two fields.
GPS = STAMP + b"\x0c" + LAT + LON + b"\x3c\x15\x4c"
STATUS_WORD = b"\x46\x06\x04\x02"
ALARM = STAMP + b"\x0c" + LAT + LON + b"\x3c\x15" + b"\x00" + bytes([8]) + b"\x01\xcc\x00\x28\x7d\x00\x1f\xb8" + STATUS_WORD

PACKETS = {
    "login": short(0x01, IMEI),
    "location": short(0x10, GPS),
    "lbs": short(0x11, STAMP + b"\x01\xcc\x00\x28\x7d\x00\x1f\xb8"),
    "merged_location": short(0x12, GPS + b"\x01\xcc\x00\x28\x7d\x00\x1f\xb8"),
    "status": short(0x13, STATUS_WORD + b"\x00\x01"),
    "alarm": short(0x16, ALARM),
    "location2": short(0x22, GPS + b"\x00\x00\x00"),
    "alarm2": short(0x26, ALARM),
    "command_response": long_form(0x21, b"\x00\x00\x00\x00\x01" + b"Battery:4.10V,NORMAL"),
    "unknown_protocol": short(0x99, b"\x01\x02"),
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def chunks(data, control_seconds=0, size=None):
    """The protocol-step input's chunks: a control byte (length less one in
    the low 6 bits, 63 for the whole rest; seconds code in the top 2) and its
    bytes."""
    if size is None:
        return bytes([control_seconds << 6 | 0x3F]) + data
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += bytes([control_seconds << 6 | (len(piece) - 1)]) + piece
    return out


def protocol_step():
    for name, packet in PACKETS.items():
        if name == "login":
            write("protocol_step", "seed_login", b"\x00" + chunks(packet))
        else:
            # Logged in first, then the packet in one piece.
            write("protocol_step", "seed_" + name, b"\x01" + chunks(packet))
    everything = b"".join(PACKETS[n] for n in PACKETS if n != "login")
    write("protocol_step", "seed_all_in_small_chunks", b"\x01" + chunks(everything, 0, 7))
    write("protocol_step", "seed_slow_reader_status_request", b"\x03" + chunks(PACKETS["status"], 3))
    write("protocol_step", "seed_over_long_packet", b"\x01" + chunks(b"\x79\x79\x10\x00\x21" + b"\x00" * 40))
    # Faults found before: a second login under another IMEI wrote on into
    # the first IMEI's open files; every stray byte cost a sync of the log.
    write("protocol_step", "fault_second_login_mixes_files",
          b"\x00" + chunks(PACKETS["login"] + PACKETS["location"] + short(0x01, IMEI_B, 2) + PACKETS["location"]))
    write("protocol_step", "fault_sync_per_stray_byte", b"\x01" + chunks(b"\x00" * 200))
    write("protocol_step", "seed_bad_checksum", b"\x01" + chunks(PACKETS["location"][:-4] + b"\x00\x00\r\n"))


def command_file():
    lines = b"STATUS#\nWHERE#\r\nRELAY,1#\n\nx\nPARAM#\n"
    write("command_file", "seed_fast", b"\x00\xff\xff" + lines)
    write("command_file", "seed_slow", b"\x01\xff\xff" + lines * 20)
    write("command_file", "seed_append_mid_line", b"\x20\x00\x0b" + lines + b"SOS,A,123#")
    # A fault found before: the tail of a line longer than a command can be
    # was sent as a command of its own.
    write("command_file", "fault_tail_of_over_long_line", b"\x00\xff\xff" + b"A" * 4200 + b"\nSTATUS#\n")
    write("command_file", "seed_control_byte", b"\x00\xff\xff" + b"GOOD#\nBAD\x01#\nGOOD2#\n")


def location_lines(start, count, step):
    import time
    out = b""
    for i in range(count):
        t = time.gmtime(start + i * step)
        out += b"%04d-%02d-%02dT%02d:%02d:%02dZ,52.520000,13.405000,60,12,21,76\n" % (
            t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
    return out


def timesift():
    start = 1614834367
    lines = location_lines(start, 40, 30)
    rng = struct.pack(">II", start + 300, start + 900)
    write("timesift", "seed_location_file", b"\x00" + rng + lines)
    write("timesift", "seed_location_pipe", b"\x01" + rng + lines)
    write("timesift", "seed_linear_no_end", b"\x02" + struct.pack(">II", start + 600, 0) + lines)
    cut = lines.index(b"\n", 300) + 1
    mixed = b"header without digits\n" + lines[:cut] + b"2021-03-04T05:00:00Z,late\r\n" + lines[cut:] + b"2021-03-04T06:00:00Z,cut"
    write("timesift", "seed_late_line_and_cut_end", b"\x00" + rng + mixed)
    write("timesift", "seed_log_lines", b"\x00" + struct.pack(">II", start - 1, start) + b"2021-03-04T05:06:07Z,packet recieved.\n" * 5)


def proxy_header():
    sig = b"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A"
    login = PACKETS["login"]
    write("proxy_header", "seed_v1_tcp4", b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 9000\r\n" + login)
    write("proxy_header", "seed_v1_tcp6", b"PROXY TCP6 2001:db8::7 2001:db8::1 40000 9000\r\n")
    write("proxy_header", "seed_v1_unknown", b"PROXY UNKNOWN\r\n")
    block4 = bytes([192, 0, 2, 7, 198, 51, 100, 1]) + struct.pack(">HH", 40000, 9000)
    write("proxy_header", "seed_v2_tcp4", sig + b"\x21\x11" + struct.pack(">H", len(block4)) + block4 + login)
    block6 = bytes.fromhex("20010db8000000000000000000000007") + bytes.fromhex("20010db8000000000000000000000001") + \
        struct.pack(">HH", 40000, 9000)
    tlv = b"\x04\x00\x03abc"
    write("proxy_header", "seed_v2_tcp6_tlv", sig + b"\x21\x21" + struct.pack(">H", len(block6) + len(tlv)) + block6 + tlv)
    write("proxy_header", "seed_v2_local", sig + b"\x20\x00\x00\x00")
    write("proxy_header", "seed_v2_unix", sig + b"\x21\x31" + struct.pack(">H", 216) + b"\x00" * 216)


def export_line():
    write("export_line", "seed_fix", b"\x00" + b"2021-03-04T05:06:07Z,52.520000,13.405000,60,12,21,76\n")
    write("export_line", "seed_fix_negative_180", b"\x00" + b"2021-03-04T05:06:07Z,-33.8,180.000000,0,0,0,0")
    write("export_line", "seed_fix_wide_stamp", b"\x00" + b"20255-03-04T05:06:07Z,1.5,2.5,1,2,3,4")
    write("export_line", "seed_fix_bad_date", b"\x00" + b"2021-02-30T05:06:07Z,52.52,13.40,1,2,3,4")
    write("export_line", "seed_fix_bad_position", b"\x00" + b"2021-03-04T05:06:07Z,90.000001,13.40,1,2,3,4")
    write("export_line", "seed_event", b"\x01" + b"2021-03-04T05:06:07Z,52.520000,13.405000,60,speeding\n")
    write("export_line", "seed_event_removed", b"\x01" + b"2024-02-29T23:59:59Z,-0.5,-179.9,255,tracker removed\n")


protocol_step()
command_file()
timesift()
proxy_header()
export_line()
