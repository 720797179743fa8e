#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz corpus: small crafted ELF files for the
Starter's payload lookup, and small program images for velmok's reader.
The text seeds (printed states, option values) are kept as they are.

    tests/fuzz/make_seeds.py            (from anywhere; writes into corpus/)

The seeds are in the repository; run this only to change them."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pad8(data):
    return data + b"\0" * (-len(data) % 8)


def elf_header(e_type, e_machine, shoff, shnum, shstrndx, phoff=0, phnum=0):
    ident = b"\x7fELF" + bytes([2, 1, 1]) + b"\0" * 9
    return ident + struct.pack(
        "<HHIQQQIHHHHHH", e_type, e_machine, 1, 0, phoff, shoff, 0, 64, 56, phnum, 64, shnum, shstrndx
    )


def section(name, sh_type, offset, size, link=0, entsize=0, flags=0):
    return struct.pack("<IIQQQQIIQQ", name, sh_type, flags, 0, offset, size, link, 0, 1, entsize)


# ---- the Starter: a packed executable in miniature --------------------------


def starter_blocks(state, image, startup, tail, tail_end, count, x11=0, config_dir=b"etc", collects=(b"collects",)):
    config = b"cOnFiG:" + state + struct.pack("<iiiiIi", image, startup, tail, tail_end, count, x11)
    config += b"***\0"
    assert len(config) == 36
    dir_block = b"coNFIg dIRECTORy:" + config_dir.ljust(1031, b"\0") + b"\0"
    area = b"".join(c + b"\0" for c in collects) + b"\0"
    collects_block = b"coLLECTs dIRECTORy:" + area.ljust(1037, b"\0") + b"\0"
    tag = b"bINARy tYPe:ezi3\0"
    return config + dir_block + collects_block + tag


def packed(
    section_name=b".velmprog",
    stored_args=None,
    shift=0,
    state=b"!",
    runtime=b"velmok",
    lib=b"",
    bad_name=False,
    count=None,
    cut=0,
    extra_stored=0,
):
    """ELF header, the four field blocks as read-only data, a section-name
    table, section headers (payload last), then the payload: declarations,
    start-up forms, command tail. The stored offsets are those of a payload
    `shift` bytes further on, so the Starter must rebase them."""
    declarations = b"VELMDECL" + b"\0" * 24
    startup = b"velm-startup 1\n"
    names = b"\0.shstrtab\0.rodata\0" + section_name + b"\0"
    blocks_len = len(starter_blocks(b"!", 0, 0, 0, 0, 0))
    blocks_at = 64
    names_at = blocks_at + blocks_len
    headers_at = len(pad8(b"\0" * names_at + names))
    payload_at = headers_at + 4 * 64
    image = payload_at
    start = image + len(declarations)
    tail_at = start + len(startup)
    if stored_args is None:
        stored_args = [
            b"-k",
            str(image + shift).encode(),
            str(start + shift).encode(),
            str(tail_at + shift).encode(),
            b"-U",
            b"--",
        ]
    tail = runtime + b"\0" + lib + b"\0" + b"".join(a + b"\0" for a in stored_args)
    tail_end = tail_at + len(tail)
    n = len(stored_args) + extra_stored if count is None else count
    blocks = starter_blocks(state, image + shift, start + shift, tail_at + shift, tail_end + shift, n)
    payload = declarations + startup + tail
    payload_name = 0xFFFF if bad_name else 19
    headers = (
        section(0, 0, 0, 0)
        + section(1, 3, names_at, len(names))
        + section(11, 1, blocks_at, blocks_len, flags=2)
        + section(payload_name, 1, payload_at, len(payload))
    )
    body = pad8(b"\0" * 0 + blocks + names)
    file = elf_header(2, 62, headers_at, 4, 1) + body
    assert len(file) == headers_at
    file += headers + payload
    return file[: len(file) - cut] if cut else file


def starter_seeds():
    t = "starter_payload"
    write(t, "program_section", packed())
    write(t, "program_section_moved", packed(shift=-4096))
    write(t, "command_line_section", packed(section_name=b".velmcmdl", stored_args=[b"-U", b"--", b"play"]))
    write(t, "library_path", packed(lib=b"lib/x86_64"))
    write(t, "bad_section_name", packed(bad_name=True))
    write(t, "tail_short_of_args", packed(extra_stored=2))
    write(t, "too_few_program_args", packed(stored_args=[b"-k", b"1"]))
    write(t, "unconfigured", packed(state=b"["))
    write(t, "cut_short", packed(cut=20))
    # No section headers at all: the stored offsets are used as they stand.
    file = bytearray(packed())
    struct.pack_into("<Q", file, 40, 0)
    struct.pack_into("<HHH", file, 58, 0, 0, 0)
    write(t, "no_section_headers", bytes(file))


# ---- velmok's program image ---------------------------------------------------


def shared_object(symbol=b"gapbird_main", machine=62, defined=True, cut=0):
    """The least a module can be: an ELF shared object with one loadable
    segment covering the file and a dynamic symbol table naming one function."""
    dynstr = b"\0" + symbol + b"\0"
    info = (1 << 4) | 2  # global function
    shndx = 1 if defined else 0
    dynsym = b"\0" * 24 + struct.pack("<IBBHQQ", 1, info, 0, shndx, 0x100, 16)
    phdr_at = 64
    dynsym_at = phdr_at + 56
    dynstr_at = dynsym_at + len(dynsym)
    shoff = len(pad8(b"\0" * (dynstr_at + len(dynstr))))
    total = shoff + 3 * 64
    phdr = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, total, total, 0x1000)
    body = phdr + dynsym + dynstr
    data = pad8(elf_header(3, machine, shoff, 3, 2, phoff=phdr_at, phnum=1) + body)
    data += (
        section(0, 0, 0, 0)
        + section(0, 11, dynsym_at, len(dynsym), link=2, entsize=24)
        + section(0, 3, dynstr_at, len(dynstr))
    )
    assert len(data) == total
    return data[: len(data) - cut] if cut else data


def declarations(modules):
    """modules: (name, bytes or None for a named-only module)."""
    table = b""
    blobs = b""
    cursor = 32 + 64 * len(modules)
    for name, blob in modules:
        if blob is None:
            table += name.ljust(32, b"\0") + struct.pack("<QQIIQ", 0, 0, 0, 1, 0)
        else:
            table += name.ljust(32, b"\0") + struct.pack("<QQIIQ", cursor, len(blob), zlib.crc32(blob), 0, 0)
            blobs += blob
            cursor += len(blob)
    size = 32 + len(table) + len(blobs)
    head = b"VELMDECL" + struct.pack("<IIQI", 1, len(modules), size, 0)
    checksum = zlib.crc32(head + table)
    return head + struct.pack("<I", checksum) + table + blobs


def forms_body(loads, main=b"main", entry=b"gapbird_main"):
    return (
        b"velm-startup 1\n"
        + b"".join(b"load " + n + b"\n" for n in loads)
        + b"main "
        + main
        + b"\nentry "
        + entry
        + b"\n"
    )


def sealed(body):
    return body + b"end %08x\n" % zlib.crc32(body)


def image_input(flags, decl, forms):
    return bytes([flags]) + struct.pack("<H", len(decl)) + decl + forms


def image_seeds():
    t = "program_image"
    main = shared_object()
    helper = shared_object(symbol=b"helper")
    write(t, "one_module", image_input(0, declarations([(b"main", main)]), sealed(forms_body([b"main"]))))
    mods = [(b"imagekit", None), (b"random", helper), (b"main", main)]
    decl = declarations(mods)
    write(t, "three_modules", image_input(0, decl, sealed(forms_body([b"imagekit", b"random", b"main"]))))
    # The same, left to the target to seal: the fuzzer may change any byte.
    write(t, "three_modules_resealed", image_input(3, decl, forms_body([b"imagekit", b"random", b"main"])))
    write(
        t,
        "entry_missing",
        image_input(3, declarations([(b"main", shared_object(defined=False))]), forms_body([b"main"])),
    )
    write(
        t, "module_cut_short", image_input(3, declarations([(b"main", shared_object(cut=100))]), forms_body([b"main"]))
    )
    write(
        t, "other_machine", image_input(3, declarations([(b"main", shared_object(machine=183))]), forms_body([b"main"]))
    )
    write(t, "loaded_twice", image_input(3, declarations([(b"main", main)]), forms_body([b"main", b"main"])))
    write(t, "module_file", image_input(4, b"", main))
    write(t, "module_file_cut", image_input(4, b"", shared_object(cut=40)))


if __name__ == "__main__":
    starter_seeds()
    image_seeds()
