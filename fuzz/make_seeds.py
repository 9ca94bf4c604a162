#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the frames and files the library meets in practice, and the
edges of its rules: escaped CRCs, a raw body of exactly 4096 bytes and one
more, short and long answers, ID capacities, sizes around the ID block and
the loader area, valid and broken 16-bit names; for the updater's file
reader, Intel HEX and S-record files as build tools write them, and the
faults it must name. Run it again after changing
it; the files are small and kept in the repository.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x5A) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def escape(body):
    out = bytearray()
    for b in body:
        if 0xF0 <= b <= 0xF3:
            out += bytes([0xF0, b - 0xF0])
        else:
            out.append(b)
    return bytes(out)


def frame(address, group, command, params=b""):
    body = bytes([address, group, command]) + bytes(params)
    return b"\xF1" + escape(body + bytes([crc8(body)])) + b"\xF2"


def answer(group, command, params=b""):
    return frame(0x03, group, command, params)


def frame_seeds():
    noise = bytes([0xF2, 0x00, 0xF0, 0x55, 0xF3, 0xAA, 0xF2, 0xF0, 0x7E, 0x03, 0xFF, 0x80])
    return {
        "get_mode_request": bytes.fromhex("f1030201 66f2"),
        "read_memory_request": bytes.fromhex("f1030204 00f0000108 00040000 8ef2"),
        "escaped_crc_answer": bytes.fromhex("f1030201 2ff000f2"),
        "restart_inside_frame": bytes.fromhex("f1aabbf1 0302012f f000f2"),
        "empty_frame": bytes.fromhex("f1f2"),
        "one_byte_body": bytes.fromhex("f103f2"),
        "two_byte_body_crc_ok": b"\xF1\x03" + bytes([crc8(b"\x03")]) + b"\xF2",
        "three_byte_body": b"\xF1\x03\x02" + bytes([crc8(b"\x03\x02")]) + b"\xF2",
        "bad_escape": bytes.fromhex("f10302f004 00f2"),
        "lone_escape_at_end": bytes.fromhex("f1030201f0f2"),
        "raw_f3_data": answer(0x02, 0x03, b"\xF3").replace(b"\xF0\x03", b"\xF3"),
        "noise_then_answer": noise + answer(0x03, 0x04, b"\x01"),
        "two_answers": answer(0x02, 0x01, b"\x01") + answer(0x02, 0x05, b"\x01"),
        "other_address": frame(0x04, 0x02, 0x01, b"\x01"),
        "other_group": answer(0x04, 0x01, b"\x01"),
        "info_record_short": answer(0x02, 0x02, b"KRM4420\x00LO"),
        "read_memory_answer": answer(0x02, 0x04, b"\x00\x00\x01\x08" + bytes(range(256)) * 4),
        "raw_body_4096": b"\xF1" + b"\x00" * 4096 + b"\xF2",
        "raw_body_4097": b"\xF1" + b"\x00" * 4097 + b"\xF2",
        "unterminated": b"\xF1\x03\x02\x01",
    }


def store_seed(group_control, command, params, caps=bytes([16, 16, 32, 32, 32, 0, 0, 0])):
    return bytes([(0x80 if group_control else 0) | command]) + bytes(caps) + bytes(params)


def store_seeds():
    record = b"KRM4420\x00LOADER\x00\x001.0.0".ljust(32, b"\x00") + b"DEVSIM".ljust(16, b"\x00") + b"SN-1".ljust(16, b"\x00")
    return {
        "get_mode": store_seed(False, 1, b"\x01"),
        "get_mode_two_bytes": store_seed(False, 1, b"\x01\x02"),
        "info_record": store_seed(False, 2, record),
        "info_record_ten_bytes": store_seed(False, 2, b"ABCDEFGHIJ"),
        "info_record_capacities_1": store_seed(False, 2, record, bytes([1, 1, 1, 1, 1, 0, 0, 0])),
        "info_text_40": store_seed(False, 3, b"KRM4420 simulated loader 1.0 and more..", bytes([32] + [0] * 7)),
        "read_memory_4": store_seed(False, 4, b"\x00\x00\x01\x08", bytes([0x00, 0x08] + [0] * 6)),
        "read_memory_3": store_seed(False, 4, b"\x00\x00\x01", bytes([0x00, 0x08] + [0] * 6)),
        "read_memory_1024": store_seed(False, 4, b"\x00\x00\x01\x08" + bytes(range(256)) * 4, bytes([0x00, 0x08] + [0] * 6)),
        "read_memory_3000": store_seed(False, 4, b"\x00\x00\x01\x08" + bytes(3000), bytes([0x00, 0x04] + [0] * 6)),
        "finish_status": store_seed(False, 5, b"\x00"),
        "unknown_query": store_seed(False, 6, b"\x01"),
        "enter_update_mode_ok": store_seed(True, 1, b"\x01"),
        "unlock_refused": store_seed(True, 2, b"\x02"),
        "erase_zero": store_seed(True, 3, b"\x00"),
        "write_two_bytes": store_seed(True, 4, b"\x01\x01"),
        "write_block": store_seed(True, 4, b"\x01", bytes([0x00, 0x04] + [0] * 6)),
        "write_id_block": store_seed(True, 4, b"\x01", bytes([0x10, 0x00] + [0] * 6)),
        "write_longest": store_seed(True, 4, b"\x01", bytes([0x0B, 0x04] + [0] * 6)),
        "write_one_too_long": store_seed(True, 4, b"\x01", bytes([0x0C, 0x04] + [0] * 6)),
        "finish_ff": store_seed(True, 5, b"\xFF"),
        "reboot_none": store_seed(True, 6, b""),
        "unknown_control": store_seed(True, 7, b"\x01"),
    }


def image_seed(size, capacity, pattern, wide=False):
    return struct.pack("<I", size)[:3] + bytes([capacity | (0x40 if wide else 0)]) + pattern


def name_seed(units):
    return b"\x00\x00\x00\x80" + b"".join(struct.pack("<H", u) for u in units)


def image_seeds():
    pattern = bytes(range(1, 200))
    seeds = {}
    for size in (0, 1, 65512, 65513, 0xFFEF, 0xFFF0, 0x10000, 0x10001, 0x10000 + 3 * 1024):
        seeds[f"size_{size:#x}"] = image_seed(size, 11, pattern)
    seeds["id_with_nul"] = image_seed(0x10400, 11, b"KR442\x00T1")
    seeds["capacity_5_wide"] = image_seed(0x10400, 5, b"\xE9KR442", wide=True)
    seeds["capacity_1"] = image_seed(0x10400, 1, pattern)
    seeds["capacity_0"] = image_seed(0x10400, 0, pattern)
    seeds["name_ascii"] = name_seed([ord(c) for c in "fw.bin"])
    seeds["name_pair"] = name_seed([0x66, 0xD83D, 0xDE00, 0xE4])
    seeds["name_lone_high"] = name_seed([0x66, 0xD800, 0x77])
    seeds["name_lone_low"] = name_seed([0xDC00, 0x66])
    seeds["name_high_at_end"] = name_seed([0x66, 0xDBFF])
    return seeds


def hex_record(rtype, offset, data=b""):
    body = bytes([len(data), offset >> 8 & 0xFF, offset & 0xFF, rtype]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF) + "\n"


def s_record(rtype, address, data=b""):
    size = {0: 2, 1: 2, 2: 3, 3: 4, 5: 2, 6: 3, 7: 4, 8: 3, 9: 2}[rtype]
    body = bytes([size + len(data) + 1]) + address.to_bytes(size, "big") + bytes(data)
    return "S%d" % rtype + body.hex().upper() + "%02X" % (~sum(body) & 0xFF) + "\n"


def hex_file(pieces, extra=""):
    """Records for (device address, bytes) pieces, 16 bytes each, with type 04 records."""
    text, upper = "", None
    for address, data in pieces:
        for at in range(0, len(data), 16):
            a = address + at
            if a >> 16 != upper:
                upper = a >> 16
                text += hex_record(4, 0, upper.to_bytes(2, "big"))
            text += hex_record(0, a & 0xFFFF, data[at:at + 16])
    return text + extra + hex_record(1, 0)


def s_file(pieces, end=7):
    text, count = s_record(0, 0, b"fw.srec"), 0
    for address, data in pieces:
        for at in range(0, len(data), 16):
            text += s_record(3, address + at, data[at:at + 16])
            count += 1
    text += s_record(5, count)
    return text + s_record(end, 0x08010000 if end == 7 else 0x010000 if end == 8 else 0)


def format_seeds():
    ident = b"KR442T01" + bytes(range(8))
    app = bytes(range(48))
    minimal = [(0x0800FFE0, ident), (0x08010000, app)]
    seeds = {
        "hex_minimal": hex_file(minimal),
        "hex_gaps": hex_file([(0x0800FFE0, ident), (0x08010000, b"\x00\x50\x00\x20"), (0x08010400, app)]),
        "hex_across_64k": hex_file([(0x0800FFE0, ident + b"\xff" * 16 + app)]),
        "hex_loader_area": hex_file([(0x08000000, b"\x00\x50\x00\x20"), (0x0800FFE0, ident), (0x08010400, app)]),
        "hex_segment_and_start": hex_record(2, 0, b"\x00\x00") + hex_file(minimal, hex_record(5, 0, b"\x08\x01\x00\x00")),
        "hex_lower_crlf": hex_file(minimal).lower().replace("\n", "\r\n"),
        "hex_bom_blank_lines": "\ufeff\n  " + hex_file(minimal).replace("\n", " \n\n"),
        "hex_overlap_same": hex_file(minimal + [(0x08010008, app[8:24])]),
        "hex_overlap_different": hex_file(minimal + [(0x08010008, bytes(16))]),
        "hex_bad_checksum": hex_file(minimal).replace("2E2F58\n", "2E2F59\n"),
        "hex_no_end": hex_file(minimal)[:-12],
        "hex_after_end": hex_file(minimal) + hex_file(minimal),
        "hex_no_linear_address": "".join(l + "\n" for l in hex_file(minimal).splitlines() if l[7:9] != "04"),
        "hex_start_segment": hex_file(minimal, hex_record(3, 0, b"\x00\x00\x12\x34")),
        "hex_past_4gib": hex_record(4, 0, b"\xff\xff") + hex_record(0, 0xFFF8, bytes(16)) + hex_record(1, 0),
        "srec_s7": s_file(minimal),
        "srec_blank_lines_after_end": s_file(minimal) + "\n  \r\n\t\n",
        "srec_s8": s_file(minimal, 8),
        "srec_s9_lower_case": s_file(minimal, 9).lower().replace("s", "S"),
        "srec_s1_data": s_record(1, 0x1000, app[:16]) + s_record(9, 0),
        "srec_loader_area": s_file([(0x0800FFD0, app[:32])] + minimal),
        "srec_overlap_different": s_file(minimal + [(0x08010004, bytes(4))]),
        "raw_starting_with_colon": ":10FFE000" + "\x00\x01\xfe\xff" * 8,
        "raw_starting_with_s": "S3" + "\x08\x00\xff\xe0" * 8,
    }
    return {name: text.encode("latin-1" if name.startswith("raw") else "utf-8") for name, text in seeds.items()}


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("frame_codec", frame_seeds())
    write("receiver", frame_seeds())
    write("response_stores", store_seeds())
    write("image_loader", image_seeds())
    write("image_formats", format_seeds())
