"""Minimal ELF64 reader and patcher for module-file fixtures.

Enough to find sections, symbols and RELA records of a module file and to
change them in place, so each test can break exactly one thing.
"""
import struct

EHDR = struct.Struct("<16sHHIQQQIHHHHHH")
SHDR = struct.Struct("<IIQQQQIIQQ")
SYM = struct.Struct("<IBBHQQ")
RELA = struct.Struct("<QQq")


class Module:
    def __init__(self, data):
        self.b = bytearray(data)
        h = EHDR.unpack_from(self.b, 0)
        self.shoff, self.shnum, self.shstrndx = h[6], h[12], h[13]

    def shdr(self, i):
        return list(SHDR.unpack_from(self.b, self.shoff + i * SHDR.size))

    def set_shdr(self, i, fields):
        SHDR.pack_into(self.b, self.shoff + i * SHDR.size, *fields)

    def name(self, i):
        strs = self.shdr(self.shstrndx)
        off = strs[4] + self.shdr(i)[0]
        return self.b[off:self.b.index(0, off)].decode()

    def index(self, name):
        for i in range(1, self.shnum):
            if self.name(i) == name:
                return i
        raise KeyError(name)

    def offset(self, name):
        return self.shdr(self.index(name))[4]

    def contents(self, name):
        s = self.shdr(self.index(name))
        return self.b[s[4]:s[4] + s[5]]

    def find(self, section, text):
        at = bytes(self.contents(section)).index(text)
        return self.offset(section) + at

    def symbols(self):
        s = self.shdr(self.index(".symtab"))
        strs = self.offset(".strtab")
        out = []
        for k in range(s[5] // SYM.size):
            pos = s[4] + k * SYM.size
            y = SYM.unpack_from(self.b, pos)
            nm = self.b[strs + y[0]:self.b.index(0, strs + y[0])].decode()
            out.append((pos, nm, y))
        return out

    def symbol(self, name):
        for pos, nm, y in self.symbols():
            if nm == name:
                return pos, y
        raise KeyError(name)

    def relas(self, target):
        s = self.shdr(self.index(".rela" + target))
        return [s[4] + k * RELA.size for k in range(s[5] // RELA.size)]

    def rela(self, pos):
        return list(RELA.unpack_from(self.b, pos))

    def set_rela(self, pos, offset, info, addend):
        RELA.pack_into(self.b, pos, offset, info, addend)
