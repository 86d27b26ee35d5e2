#!/usr/bin/env python3
"""Generates translit_tables.cpp, the constant tables of the ASCII transliteration.

    python3 castplug/metadata/gen_translit_tables.py > castplug/metadata/translit_tables.cpp

The tables are built from the Unicode character database of the Python that runs
this script (character names and compatibility decompositions) and the fixed
choices below: Greek in the modern romanisation, Cyrillic in the Latin
transliteration with "CZ", "SHH", "J" and "X", Latin letters with diacritics as
their base letter, compatibility forms (full-width, enclosed, super- and
subscript, units) as their ASCII reading. The output is committed; the build
does not run this script.
"""

import re
import sys
import unicodedata as ud

# ---------------------------------------------------------------------------
# Fixed rows: these texts win over every rule. None means "no text".

LATIN1 = {
    0xA0: " ", 0xA1: None, 0xA2: "c", 0xA3: "GBP", 0xA4: None, 0xA5: "YEN",
    0xA6: "|", 0xA7: None, 0xA8: " ", 0xA9: "(C)", 0xAA: "a", 0xAB: '"',
    0xAC: "!", 0xAD: "", 0xAE: "(R)", 0xAF: " ", 0xB0: None, 0xB1: "+-",
    0xB2: "2", 0xB3: "3", 0xB4: " ", 0xB5: "u", 0xB6: None, 0xB7: ".",
    0xB8: " ", 0xB9: "1", 0xBA: "o", 0xBB: '"', 0xBC: "1/4", 0xBD: "1/2",
    0xBE: "3/4", 0xBF: None, 0xD7: "x", 0xF7: "/",
    0xC6: "AE", 0xE6: "ae", 0xD0: "D", 0xF0: "d", 0xDE: "TH", 0xFE: "th",
    0xDF: "ss", 0x138: "q", 0x149: "'n",
}

PUNCTUATION = {
    # spaces and invisible characters
    **{cp: " " for cp in range(0x2000, 0x200B)},
    0x200B: "", 0x200C: "", 0x200D: "", 0x200E: "", 0x200F: "",
    0x2028: " ", 0x2029: " ", 0x202F: " ", 0x205F: " ",
    0x2060: "", 0x2061: "", 0x2062: "", 0x2063: "", 0x2064: "", 0xFEFF: "",
    0x3000: " ",
    # dashes and quotation marks
    0x2010: "-", 0x2011: "-", 0x2012: "-", 0x2013: "-", 0x2014: "--", 0x2015: "--",
    0x2016: "||", 0x2018: "'", 0x2019: "'", 0x201A: ",", 0x201B: "'",
    0x201C: '"', 0x201D: '"', 0x201E: '"', 0x201F: '"',
    0x2020: "+", 0x2021: "++", 0x2022: "*", 0x2023: ">", 0x2027: "-",
    0x2030: "o/oo", 0x2031: "o/ooo", 0x2032: "'", 0x2035: "`",
    0x2038: "^", 0x2039: "<", 0x203A: ">", 0x203B: "*", 0x203D: "?!",
    0x2043: "-", 0x2044: "/", 0x2045: "[", 0x2046: "]", 0x204E: "*",
    0x2052: "%", 0x2053: "~",
    # currency
    0x20A0: "ECU", 0x20A1: "CRC", 0x20A2: "Cr", 0x20A3: "FRF", 0x20A4: "ITL",
    0x20A5: "mil", 0x20A6: "NGN", 0x20A7: "Pts", 0x20A9: "KRW", 0x20AA: "ILS",
    0x20AB: "VND", 0x20AC: "EUR", 0x20AD: "LAK", 0x20AE: "MNT", 0x20B1: "PHP",
    0x20B4: "UAH", 0x20B8: "KZT", 0x20B9: "INR", 0x20BA: "TRY", 0x20BD: "RUB",
    0x20BF: "BTC",
    0x058F: "AMD",
    # mathematical signs
    0x2212: "-", 0x2213: "-+", 0x2215: "/", 0x2216: "\\", 0x2217: "*", 0x2218: "o",
    0x2219: ".", 0x221A: "sqrt", 0x221E: "inf", 0x2223: "|", 0x2225: "||",
    0x2227: "^", 0x2228: "v", 0x2236: ":", 0x2237: "::", 0x223C: "~", 0x2248: "~=",
    0x2260: "!=", 0x2261: "==", 0x2264: "<=", 0x2265: ">=", 0x226A: "<<",
    0x226B: ">>", 0x2295: "(+)", 0x2296: "(-)", 0x2297: "(x)", 0x2298: "(/)",
    0x2299: "(.)", 0x22C5: ".", 0x22EF: "...",
    # arrows
    0x2190: "<-", 0x2191: "^", 0x2192: "->", 0x2193: "v", 0x2194: "<->",
    0x2195: "^v", 0x21D0: "<=", 0x21D2: "=>", 0x21D4: "<=>", 0x21B5: "<-'",
}

SYMBOLS = {
    # Hebrew punctuation
    0x05BE: "-", 0x05F3: "'",
    # modifier letters used as punctuation
    0x02B9: "'", 0x02BA: '"', 0x02BB: "'", 0x02BC: "'", 0x02BD: "'",
    0x02C6: "^", 0x02C8: "'", 0x02CA: "'", 0x02CB: "`", 0x02CC: ",",
    0x02D0: ":", 0x02C2: "<", 0x02C3: ">", 0x02C4: "^", 0x02C5: "v",
    # Greek punctuation
    0x0374: "'", 0x0375: ",", 0x037E: "?", 0x0387: ";",
    # letterlike symbols without an ASCII decomposition
    0x2117: "(P)", 0x2118: "P", 0x211E: "Rx", 0x2114: "lb", 0x2125: "oz",
    0x2127: "mho", 0x212E: "e", 0x2132: "F", 0x214E: "f",
    0x2189: " 0/3 ",
    # technical, box drawing, shapes
    0x2329: "<", 0x232A: ">",
    0x2500: "-", 0x2502: "|", 0x250C: "+", 0x2510: "+", 0x2514: "+", 0x2518: "+",
    0x251C: "+", 0x2524: "+", 0x252C: "+", 0x2534: "+", 0x253C: "+", 0x2550: "=",
    0x2551: "|",
    0x25CB: "o", 0x2639: ":(", 0x263A: ":)", 0x2665: "<3", 0x2713: "v", 0x2717: "x",
    # brackets of the miscellaneous mathematical symbols
    0x27C2: "_|_", 0x27E6: "[[", 0x27E7: "]]", 0x27E8: "<", 0x27E9: ">", 0x27EA: "<<",
    0x27EB: ">>", 0x27EC: "(", 0x27ED: ")", 0x27EE: "(", 0x27EF: ")",
    0x2983: "{|", 0x2984: "|}", 0x2985: "((", 0x2986: "))", 0x2987: "(|",
    0x2988: "|)", 0x2989: "<|", 0x298A: "|>", 0x298B: "[", 0x298C: "]",
    0x2993: "<(", 0x2994: ")>", 0x2997: "((", 0x2998: "))", 0x29F5: "\\",
    0x29F8: "/", 0x29F9: "\\", 0x29FC: "<", 0x29FD: ">",
    # CJK punctuation
    0x3001: ",", 0x3002: ".", 0x30FB: ".",
}

CONTROL_NAMES = ("NUL SOH STX ETX EOT ENQ ACK BEL BS HT LF VT FF CR SO SI DLE DC1 DC2 "
                 "DC3 DC4 NAK SYN ETB CAN EM SUB ESC FS GS RS US").split()
for i, n in enumerate(CONTROL_NAMES):
    SYMBOLS[0x2400 + i] = n
SYMBOLS.update({0x2420: "SP", 0x2421: "DEL", 0x2423: "_", 0x2424: "NL"})

FIXED = {**LATIN1, **PUNCTUATION, **SYMBOLS}

# ---------------------------------------------------------------------------
# Latin letters by name.

MODIFIERS = {
    "TURNED", "REVERSED", "INVERTED", "CLOSED", "OPEN", "SCRIPT", "BARRED", "DOTLESS",
    "SIDEWAYS", "STRETCHED", "TAILLESS", "AFRICAN", "MIDDLE-WELSH", "INSULAR", "BROKEN",
    "LENIS", "BAR", "DIGRAPH", "CAPITAL", "SMALL", "LONG", "HALF", "TOP", "BOTTOM",
    "DOUBLE", "FLATTENED", "RETROFLEX", "SQUAT", "VISIGOTHIC", "EGYPTOLOGICAL",
}
LETTER_WORDS = {
    "ETH": "d", "THORN": "th", "SHARP S": "ss", "ENG": "ng", "KRA": "q", "SCHWA": "e",
    "ESH": "sh", "EZH": "zh", "WYNN": "w", "GAMMA": "g", "IOTA": "i", "UPSILON": "u",
    "ALPHA": "a", "OMEGA": "o", "PHI": "f", "BETA": "b", "CHI": "x", "DEZH": "dzh",
    "TESH": "tsh", "S": "s", "AE": "ae", "OE": "oe", "IJ": "ij", "DZ": "dz",
    "LJ": "lj", "NJ": "nj", "OI": "oi", "OU": "ou", "HV": "hv", "LL": "ll",
    "TS": "ts", "TC": "tc", "LS": "ls", "LZ": "lz", "DB": "db", "QP": "qp", "UE": "ue",
    "UO": "uo", "AA": "aa", "AO": "ao", "AU": "au", "AV": "av", "AY": "ay", "OO": "oo",
    "VY": "vy", "TZ": "tz", "YR": "yr", "IS": "is", "FF": "ff", "FI": "fi", "FL": "fl",
    "FFI": "ffi", "FFL": "ffl", "ST": "st", "LONG S T": "st",
}


def latin_by_name(cp):
    name = ud.name(chr(cp), "")
    if "GREEK" in name or "CYRILLIC" in name:
        return None
    m = re.match(r"^(?:LATIN |MODIFIER LETTER |SUPERSCRIPT LATIN |LATIN SUBSCRIPT )"
                 r"(CAPITAL |SMALL |LETTER SMALL CAPITAL |LETTER CAPITAL |LETTER |)"
                 r"(?:LETTER |LIGATURE )?(.*)$", name)
    if not m or not name.startswith(("LATIN", "MODIFIER LETTER", "SUPERSCRIPT LATIN")):
        return None
    kind, rest = m.group(1).strip(), m.group(2)
    if kind == "LETTER" and not rest.startswith("SMALL CAPITAL"):
        # "LATIN LETTER <word>": clicks, glottal stops, tone letters
        kind = ""
    if kind in ("LETTER SMALL CAPITAL", "LETTER CAPITAL"):
        kind = "CAPITAL"
    pair = re.match(r"^([A-Z]) WITH SMALL LETTER ([A-Z])\b", rest)
    if pair:
        return pair.group(1) + pair.group(2).lower()
    core = rest.split(" WITH ")[0]
    if core.startswith("SMALL CAPITAL "):
        kind, core = "CAPITAL", core[len("SMALL CAPITAL "):]
    if core in LETTER_WORDS:
        text = LETTER_WORDS[core]
    else:
        words = [w for w in core.split() if w not in MODIFIERS]
        joined = " ".join(words)
        if len(words) == 1 and re.fullmatch(r"[A-Z]", words[0]):
            text = words[0].lower()
        elif joined in LETTER_WORDS:
            text = LETTER_WORDS[joined]
        else:
            return None
    if not kind:
        return None
    return text.upper() if kind == "CAPITAL" else text


# ---------------------------------------------------------------------------
# Greek and Cyrillic.

GREEK = {
    "ALPHA": "a", "BETA": "v", "GAMMA": "g", "DELTA": "d", "EPSILON": "e", "ZETA": "z",
    "ETA": "i", "THETA": "th", "IOTA": "i", "KAPPA": "k", "LAMDA": "l", "MU": "m",
    "NU": "n", "XI": "x", "OMICRON": "o", "PI": "p", "RHO": "r", "SIGMA": "s",
    "FINAL SIGMA": "s", "TAU": "t", "UPSILON": "y", "PHI": "f", "CHI": "ch", "PSI": "ps",
    "OMEGA": "o", "YOT": "j", "KOPPA": "q", "ARCHAIC KOPPA": "q", "STIGMA": "st",
    "DIGAMMA": "w", "SHEI": "sh", "FEI": "f", "KHEI": "kh", "HORI": "h", "GANGIA": "g",
    "SHIMA": "sh", "DEI": "ti", "SHO": "sh", "SAN": "s",
}
GREEK_SYMBOLS = {
    0x03D0: "v", 0x03D1: "th", 0x03D2: "Y", 0x03D3: "Y", 0x03D4: "Y", 0x03D5: "f",
    0x03D6: "p", 0x03F0: "k", 0x03F1: "r", 0x03F2: "s", 0x03F4: "TH", 0x03F5: "e",
    0x03F9: "S",
}


def greek(cp):
    if cp in GREEK_SYMBOLS:
        return GREEK_SYMBOLS[cp]
    name = ud.name(chr(cp), "")
    m = re.match(r"^(?:GREEK|COPTIC) (CAPITAL|SMALL) LETTER (.*)$", name)
    if not m:
        return None
    core = m.group(2).split(" WITH ")[0]
    if core not in GREEK:
        return None
    return GREEK[core].upper() if m.group(1) == "CAPITAL" else GREEK[core]


CYRILLIC = {
    "A": "a", "BE": "b", "VE": "v", "GHE": "g", "DE": "d", "IE": "e", "IO": "yo",
    "ZHE": "zh", "ZE": "z", "I": "i", "SHORT I": "j", "KA": "k", "EL": "l", "EM": "m",
    "EN": "n", "O": "o", "PE": "p", "ER": "r", "ES": "s", "TE": "t", "U": "u", "EF": "f",
    "HA": "x", "TSE": "cz", "CHE": "ch", "SHA": "sh", "SHCHA": "shh", "HARD SIGN": "",
    "YERU": "y", "SOFT SIGN": "", "E": "e", "YU": "yu", "YA": "ya", "DJE": "dj",
    "GJE": "g", "UKRAINIAN IE": "ye", "DZE": "dz", "BYELORUSSIAN-UKRAINIAN I": "i",
    "YI": "yi", "JE": "j", "LJE": "lj", "NJE": "nj", "TSHE": "tsh", "KJE": "k",
    "SHORT U": "u", "DZHE": "dh", "OMEGA": "o", "ROUND OMEGA": "o", "YAT": "ye",
    "IOTIFIED E": "ye", "KSI": "ks", "PSI": "ps", "FITA": "fh", "IZHITSA": "yh",
    "UK": "u", "OT": "ot", "KOPPA": "q", "SHORT I WITH TAIL": "j", "GHE WITH UPTURN": "g",
    "EN GHE": "ng", "PE WITH MIDDLE HOOK": "p", "ABKHASIAN HA": "h", "STRAIGHT U": "u",
    "SHHA": "h", "ABKHASIAN CHE": "ch", "KHAKASSIAN CHE": "ch", "BASHKIR KA": "k",
    "SCHWA": "a", "BARRED O": "o", "ABKHASIAN DZE": "dz", "LIGATURE A IE": "ae",
    "SEMISOFT SIGN": "", "PALOCHKA": "",
}
CYRILLIC_NO_TEXT = {0x0400, 0x040D, 0x0450, 0x045D}


def cyrillic(cp):
    if cp in CYRILLIC_NO_TEXT:
        return None
    name = ud.name(chr(cp), "")
    m = re.match(r"^CYRILLIC (CAPITAL|SMALL) LETTER (.*)$", name)
    if not m:
        return None
    rest = m.group(2)
    core = rest if rest in CYRILLIC else rest.split(" WITH ")[0]
    text = CYRILLIC.get(core)
    if not text:
        return None
    return text.upper() if m.group(1) == "CAPITAL" else text


# ---------------------------------------------------------------------------
# Compatibility forms: the decomposition, each part read through the base rows.

COMPAT_PARTS = {0x00B0: "o", 0x03A9: "Ohm", 0x03BC: "u", 0x2215: "/", 0x2044: "/"}


def compat(cp, base):
    c = chr(cp)
    raw = ud.decomposition(c)
    if not raw:
        return None
    tag = raw.split()[0] if raw.startswith("<") else ""
    parts = [int(x, 16) for x in raw.split() if not x.startswith("<")]
    out = []
    for p in parts:
        if tag == "<square>" and p in (0x00B2, 0x00B3):
            out.append("^" + ("2" if p == 0x00B2 else "3"))
            continue
        for q in ud.normalize("NFKD", chr(p)):
            qc = ord(q)
            if ud.category(q) == "Mn":
                continue
            if qc in COMPAT_PARTS:
                out.append(COMPAT_PARTS[qc])
            elif qc < 0x80:
                out.append(q)
            elif base.get(qc):
                out.append(base[qc])
            else:
                return None
    text = "".join(out)
    if not text:
        return None
    if tag == "<circle>":
        text = "(" + text + ")"
    return text


def in_ranges(cp, ranges):
    return any(lo <= cp <= hi for lo, hi in ranges)


LATIN_NAME_BLOCKS = [(0x0080, 0x024F), (0x0250, 0x02AF), (0x02B0, 0x02FF), (0x1D00, 0x1DBF),
                     (0x1E00, 0x1EFF), (0x2070, 0x209F), (0x2C60, 0x2C7F), (0xA720, 0xA7FF)]
COMPAT_BLOCKS = [(0x00A0, 0x024F), (0x02B0, 0x02FF), (0x1D00, 0x1DBF), (0x2000, 0x206F),
                 (0x2070, 0x209F), (0x2100, 0x218F), (0x2460, 0x24EA), (0x2A00, 0x2AFF),
                 (0x2C60, 0x2C7F), (0x3200, 0x33FF), (0xA720, 0xA7FF), (0xFB00, 0xFB4F),
                 (0xFE10, 0xFE6F), (0xFF01, 0xFF5E)]
SPACING_ONLY_BLOCKS = [(0x1F00, 0x1FFF)]


def build():
    base = {}  # code point -> text ("" for an empty row)
    # 1. fixed rows and letters, which compatibility forms are read through
    for cp in range(0x80, 0x10000):
        if cp in FIXED:
            if FIXED[cp] is not None:
                base[cp] = FIXED[cp]
            continue
        if cp < 0xA0:
            continue  # C1 controls
        text = None
        if 0x0370 <= cp <= 0x03FF:
            text = greek(cp)
        elif 0x0400 <= cp <= 0x04FF:
            text = cyrillic(cp)
        elif in_ranges(cp, LATIN_NAME_BLOCKS):
            text = latin_by_name(cp)
        if text:
            base[cp] = text
    # 2. compatibility forms, spacing accents
    for cp in range(0xA0, 0x10000):
        if cp in base or cp in FIXED:
            continue
        c = chr(cp)
        text = None
        if ud.category(c) == "Sk" and (in_ranges(cp, SPACING_ONLY_BLOCKS) or
                                       cp < 0x0400 or 0x2000 <= cp <= 0x206F):
            nf = "".join(q for q in ud.normalize("NFKD", c) if ud.category(q) != "Mn")
            if nf and all(ord(q) < 0x80 for q in nf):
                text = nf
        elif in_ranges(cp, COMPAT_BLOCKS):
            text = compat(cp, base)
        if text:
            base[cp] = text
    # Latin letters with diacritics that lack a name rule fall back to their canonical base
    for cp in range(0xC0, 0x250):
        if cp in base or cp in FIXED:
            continue
        nfd = ud.normalize("NFD", chr(cp))
        if ud.category(chr(cp)).startswith("L") and nfd and ord(nfd[0]) < 0x80 and \
                nfd[0].isalpha():
            base[cp] = nfd[0]
    for cp, text in base.items():
        assert all(0x20 <= ord(ch) < 0x7F for ch in text), (hex(cp), text)
        assert len(text) <= 7, (hex(cp), text)
    return base


SPACES = {"Zs", "Zl", "Zp", "Cf"}
PUNCT_CATS = {"Pd", "Pi", "Pf", "Sc", "Sm"}
FORM_TAGS = ("<wide>", "<narrow>", "<small>", "<vertical>", "<font>", "<circle>", "<square>",
             "<super>", "<sub>")


def table_of(cp):
    c = chr(cp)
    cat = ud.category(c)
    if cat == "Sk":
        return "spacing"
    form = ud.decomposition(c).startswith(FORM_TAGS)
    if (cat in SPACES or cat in PUNCT_CATS or cp in PUNCTUATION) and not form:
        return "punctuation"
    return "general"


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    base = build()
    out = sys.stdout
    out.write("// Generated by gen_translit_tables.py from the Unicode character database "
              f"{ud.unidata_version}.\n// Do not edit by hand: change the script and run it "
              "again.\n// clang-format off\n")
    out.write('#include "castplug/metadata/translit_tables.h"\n\n')
    out.write("namespace castplug::metadata {\n\n")
    out.write("namespace {\n\n")
    direct = [base.get(cp, "") for cp in range(0x80, 0x250)]
    assert len(direct) == 464
    out.write("constexpr std::string_view kDirect[464] = {\n")
    for i in range(0, 464, 8):
        row = ", ".join(cstr(t) for t in direct[i:i + 8])
        out.write(f"    {row},  // U+{i + 0x80:04X}\n")
    out.write("};\n\n")
    tables = {"punctuation": [], "general": [], "spacing": []}
    for cp in sorted(base):
        if cp < 0xA0:
            continue
        t = table_of(cp)
        if cp < 0x250:
            # rows below U+0250 only repeat the direct table; keep those that carry text
            # (and the soft hyphen, whose empty row documents that it vanishes)
            if not base[cp] and cp != 0xAD:
                continue
        tables[t].append((cp, base[cp]))
    for name, rows in (("kPunctuation", tables["punctuation"]), ("kGeneral", tables["general"]),
                       ("kSpacing", tables["spacing"])):
        out.write(f"constexpr AsciiRow {name}[{len(rows)}] = {{\n")
        for cp, text in rows:
            out.write(f"    {{0x{cp:04X}, {cstr(text)}}},  // {ud.name(chr(cp), '')}\n")
        out.write("};\n\n")
    out.write("}  // namespace\n\n")
    out.write("const std::span<const std::string_view, 464> AsciiDirect{kDirect};\n")
    out.write("const std::span<const AsciiRow> AsciiPunctuation{kPunctuation};\n")
    out.write("const std::span<const AsciiRow> AsciiGeneral{kGeneral};\n")
    out.write("const std::span<const AsciiRow> AsciiSpacing{kSpacing};\n\n")
    out.write("}  // namespace castplug::metadata\n")
    counts = {k: len(v) for k, v in tables.items()}
    above = sum(1 for cp in base if cp >= 0x250 and base[cp])
    empty_direct = sum(1 for t in direct if not t)
    print(f"rows: {counts}, mapped from U+0250: {above}, direct without text: {empty_direct}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
