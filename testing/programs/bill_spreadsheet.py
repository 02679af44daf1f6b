#!/usr/bin/python3
"""A bill's CSV as a spreadsheet reads it, its sums checked.

    bill_spreadsheet.py FILE SEPARATOR DECIMAL_COMMA(0|1)

Reads FILE with Python's csv module and SEPARATOR, figures with a decimal
comma when asked; checks for every group and meter that its energy lines
add up to its energy charge, that charge and its demand lines to its total,
and that each circuit's readings differ by what it used (to 0.002 kWh).
Prints one JSON object: each account's total in cents and the number of
lines read; exits 1 with the first fault found.
"""
import csv
import json
import sys
from decimal import Decimal


def main():
    path, separator, comma = sys.argv[1], sys.argv[2], sys.argv[3] == "1"

    def figure(text):
        if comma:
            assert "." not in text, "a point in a decimal-comma figure: %r" % text
            text = text.replace(",", ".")
        return Decimal(text)

    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter=separator))
    accounts = {}
    for row in rows:
        key = row["kind"] + " " + row["name"]
        a = accounts.setdefault(key, {"energy": 0, "demand": 0, "energy_charge": None, "demand_charge": 0, "total": None})
        line = row["line"]
        if line == "reading" and row["reading_start_kWh"] and row["reading_end_kWh"]:
            used = figure(row["reading_end_kWh"]) - figure(row["reading_start_kWh"])
            if abs(used - figure(row["quantity"])) > Decimal("0.002"):
                sys.exit("%s circuit %s: readings differ by %s, used %s" % (key, row["circuit"], used, row["quantity"]))
        elif line in ("energy", "demand") and row["amount"]:
            # Each line's amount is its quantity at its price, rounded half a cent up.
            exact = figure(row["quantity"]) * figure(row["unit_price"])
            cents = int((exact * 100).quantize(Decimal("1"), rounding="ROUND_HALF_UP"))
            if cents != int(figure(row["amount"]) * 100):
                sys.exit("%s: %s x %s is %s, not %s" % (key, row["quantity"], row["unit_price"], exact, row["amount"]))
            a[line] += cents
        elif line in ("energy_charge", "demand_charge", "total"):
            a[line] = int(figure(row["amount"]) * 100)
    for key, a in accounts.items():
        if key.startswith("site "):
            continue
        if a["energy_charge"] != a["energy"]:
            sys.exit("%s: energy lines %d cents, energy charge %s" % (key, a["energy"], a["energy_charge"]))
        if a["demand_charge"] != a["demand"]:
            sys.exit("%s: demand lines %d cents, demand charge %s" % (key, a["demand"], a["demand_charge"]))
        if a["total"] != a["energy_charge"] + a["demand_charge"]:
            sys.exit("%s: total %s is not energy %s + demand %s" % (key, a["total"], a["energy_charge"], a["demand_charge"]))
    print(json.dumps({"totals": {k: a["total"] for k, a in accounts.items()}, "lines": len(rows)}))


if __name__ == "__main__":
    main()
