#!/usr/bin/env python3
"""Writes fuzz/seeds/seedNN: every text of the time-out table, then long, huge and overflowing ones."""
from pathlib import Path

TABLE = [
    "", "1500", " 2000ms", "\t750", "\r\n750", "+750", "- 750", "1,500", "1500.5", "1501.5", ".5",
    "2.5e3", "15e-1", "1e", "1.5.3", "1000.50000000000001", "1000.500000000000001",
    "abc", "-", ".", "e5", "0x3E8", "-1", "2147483647", "2147483648", "4294967295", "99999999999",
    "&H3E8", "&h3e8", "&O1750", "&1750", "&B1111101000", "&H1G", "&HFF.5", "&H7FFF", "&H8000",
    "&H8000&", "&H08000", "&HFFFF", "&HFFFF?", "&HFFFFFFFF&&", "&", "&H", "&9", "& H10", "-&H10",
]

MORE = [
    # Digits past the 18 that count, ties hidden behind them, points far from the digits.
    "123456789012345678901234567890",
    "2500000000000000001e-18",
    "2147483646.500000000000000000000000001",
    "-2147483648.5",
    "0.000000000000000000000000000000000000000001234567890123456789012345e45",
    "9" * 300 + "e-290",
    "5" + "0" * 40 + "e-41",
    "15" + "0" * 30 + "d-31",
    # Exponents beyond every machine word.
    "1e999999999999999999",
    "1e-999999999999999999",
    "1e18446744073709551616",
    "0e999999999999999999999",
    "1D+0000000000000000000000000009",
    # Radix values at and past 64 bits, and the suffixes.
    "&HFFFFFFFFFFFFFFFF",
    "&H10000000000000000",
    "&H0000000000000000000FFFFFFFFFFFFFFFF&&",
    "&O2000000000000000000000",
    "&B" + "1" * 65,
    "&H7FFFFFFFFFFFFFFF?",
    "&H8000000000000000?",
    "&HFFFF%",
    "&HFFFFFFFF80000000",
    "&q777&",
    "\n\t 42",
]

seeds = Path(__file__).resolve().parent / "seeds"
seeds.mkdir(exist_ok=True)
for old in seeds.glob("seed*"):
    old.unlink()
for n, text in enumerate(TABLE + MORE):
    (seeds / f"seed{n:02d}").write_bytes(text.encode("ascii"))
