#!/usr/bin/env python3
"""Writes calculator_cases.json: expressions for `calculate` with the results an independent
evaluator gives. Sums, differences, products and quotients of plain numbers are exact rationals
(fractions), taken to the nearest double at each step; powers and functions work on doubles;
dates are proleptic Gregorian days (datetime); results are rounded to 15 significant digits and
written as plain decimals (decimal). Run it from anywhere; it writes beside itself. The cases are
drawn with a fixed seed, so the file only changes when this script does.
"""

import json
import math
import os
import random
import sys
from datetime import date, timedelta
from decimal import Decimal
from fractions import Fraction

EPOCH = date(1970, 1, 1).toordinal()
FIRST_DAY = date(1, 1, 1).toordinal() - EPOCH
LAST_DAY = date(9999, 12, 31).toordinal() - EPOCH

DATE_ARGUMENTS = ("date takes a valid year, month and day as whole numbers, such as "
                  "date(2026, 10, 1)")
DATE_RANGE = "the date is outside years 1 to 9999"
DATE_OPERATION = ("dates can only be shifted by whole days with + or -, or subtracted from each "
                  "other")
ADD_MONTHS = "add_months takes a date and a whole number of months"
WEEKDAYS = "weekdays takes a start date and an end date that is not before it"
ROUND = "round takes a value and an optional whole number of digits up to 15"
NOT_FINITE = "the result is not a finite number"
TOO_LONG = ("the expression is longer than 4000 characters: add up parts in separate "
            "expressions, then their results")


class Failure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def plain(message):
    return Failure("invalid_expression", message)


class Num:
    def __init__(self, x, exact=None):
        self.x = x
        self.exact = exact


class Day:
    def __init__(self, days):
        self.days = days


def nearest(q):
    try:
        return float(q)  # int / int in CPython is correctly rounded
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def exact(q):
    return Num(nearest(q), q)


def whole(x):
    return math.isfinite(x) and x == math.trunc(x)


def quote_rune(c):
    escapes = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "'": "\\'", "\\": "\\\\"}
    if c in escapes:
        return "'" + escapes[c] + "'"
    if ord(c) < 0x20 or ord(c) == 0x7F:
        return "'\\x%02x'" % ord(c)
    return "'" + c + "'"


def shift(d, n):
    if not whole(n) or abs(n) > 3_000_000:
        raise Failure("date_operation", DATE_OPERATION)
    days = d.days + int(n)
    if days < FIRST_DAY or days > LAST_DAY:
        raise Failure("date_arguments", DATE_RANGE)
    return Day(days)


def arith(l, r, op):
    if l.exact is not None and r.exact is not None:
        if op == "+":
            return exact(l.exact + r.exact)
        if op == "-":
            return exact(l.exact - r.exact)
        if op == "*":
            return exact(l.exact * r.exact)
        return exact(l.exact / r.exact)
    if op == "+":
        return Num(l.x + r.x)
    if op == "-":
        return Num(l.x - r.x)
    if op == "*":
        return Num(l.x * r.x)
    if math.isinf(r.x):
        return Num(l.x / r.x if math.isfinite(l.x) else math.nan)
    return Num(l.x / r.x)


def add(l, r, op):
    if isinstance(l, Num) and isinstance(r, Num):
        return arith(l, r, op)
    if isinstance(l, Day) and isinstance(r, Day):
        if op == "-":
            return Num(float(l.days - r.days))
        raise Failure("date_operation", DATE_OPERATION)
    if isinstance(l, Day):
        return shift(l, r.x if op == "+" else -r.x)
    if op == "+":
        return shift(r, l.x)
    raise Failure("date_operation", DATE_OPERATION)


def multiply(l, r, op):
    if isinstance(l, Day) or isinstance(r, Day):
        raise Failure("date_operation", DATE_OPERATION)
    if op == "/" and r.x == 0:
        raise plain("division by zero")
    return arith(l, r, op)


def odd_integer(y):
    return whole(y) and abs(y) < 2**53 and int(y) % 2 == 1


def c_pow(b, e):
    try:
        return math.pow(b, e)
    except OverflowError:
        return -math.inf if b < 0 and odd_integer(e) else math.inf
    except ValueError:
        if b == 0 and e < 0:
            return math.copysign(math.inf, b) if odd_integer(e) else math.inf
        return math.nan


def c_log(f, x):
    if math.isnan(x) or x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    if math.isinf(x):
        return math.inf
    return f(x)


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def half_away(x):
    if not math.isfinite(x):
        return x
    q = Fraction(x)
    r = math.floor(abs(q) + Fraction(1, 2))
    return math.copysign(float(r), x)


ONE_ARGUMENT = {
    "abs": abs,
    "sqrt": lambda x: math.sqrt(x) if x >= 0 else math.nan,
    "ln": lambda x: c_log(math.log, x),
    "log10": lambda x: c_log(math.log10, x),
    "exp": c_exp,
    "floor": lambda x: float(math.floor(x)) if math.isfinite(x) else x,
    "ceil": lambda x: float(math.ceil(x)) if math.isfinite(x) else x,
}


def date_of(args):
    if len(args) != 3 or any(isinstance(a, Day) or not whole(a.x) for a in args):
        raise Failure("date_arguments", DATE_ARGUMENTS)
    try:
        d = date(int(args[0].x), int(args[1].x), int(args[2].x))
    except (ValueError, OverflowError):
        raise Failure("date_arguments", DATE_ARGUMENTS)
    return Day(d.toordinal() - EPOCH)


def last_day(y, m):
    if m == 12:
        return 31
    return (date(y, m + 1, 1) - timedelta(days=1)).day


def add_months(args):
    if (len(args) != 2 or not isinstance(args[0], Day) or isinstance(args[1], Day)
            or not whole(args[1].x) or abs(args[1].x) > 12_000):
        raise Failure("date_arguments", ADD_MONTHS)
    start = date.fromordinal(args[0].days + EPOCH)
    months = start.year * 12 + start.month - 1 + int(args[1].x)
    y, m = divmod(months, 12)
    if y < 1 or y > 9999:
        raise Failure("date_arguments", DATE_RANGE)
    d = date(y, m + 1, min(start.day, last_day(y, m + 1)))
    return Day(d.toordinal() - EPOCH)


def weekdays(args):
    if (len(args) != 2 or not all(isinstance(a, Day) for a in args)
            or args[1].days < args[0].days):
        raise Failure("date_arguments", WEEKDAYS)
    start = date.fromordinal(args[0].days + EPOCH)
    total = args[1].days - args[0].days + 1
    count = total // 7 * 5
    for i in range(total % 7):
        count += (start + timedelta(days=total // 7 * 7 + i)).weekday() < 5
    return Num(float(count))


def call(name, args):
    if name == "date":
        return date_of(args)
    if name == "add_months":
        return add_months(args)
    if name == "weekdays":
        return weekdays(args)
    if name not in ONE_ARGUMENT and name not in ("round", "min", "max"):
        raise Failure("unknown_function", 'unknown function "%s"' % name)
    if any(isinstance(a, Day) for a in args):
        raise Failure("date_operation", DATE_OPERATION)
    if name in ONE_ARGUMENT:
        if len(args) != 1:
            raise plain(name + " takes one argument")
        return Num(ONE_ARGUMENT[name](args[0].x))
    if name == "round":
        if len(args) == 1:
            return Num(half_away(args[0].x))
        if len(args) != 2 or not whole(args[1].x) or abs(args[1].x) > 15:
            raise plain(ROUND)
        scale = float("1e%d" % int(args[1].x))
        return Num(half_away(args[0].x * scale) / scale)
    if not args:
        raise plain(name + " takes at least one argument")
    best = args[0].x
    for a in args:
        if math.isnan(a.x):
            return Num(a.x)
        if (a.x < best) if name == "min" else (a.x > best):
            best = a.x
    return Num(best)


class Parser:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def skip(self):
        while self.pos < len(self.text) and self.text[self.pos] == " ":
            self.pos += 1

    def consume(self, c):
        self.skip()
        if self.pos < len(self.text) and self.text[self.pos] == c:
            self.pos += 1
            return True
        return False

    def expression(self):
        v = self.term()
        while True:
            if self.consume("+"):
                v = add(v, self.term(), "+")
            elif self.consume("-"):
                v = add(v, self.term(), "-")
            else:
                return v

    def term(self):
        v = self.unary()
        while True:
            if self.consume("*"):
                v = multiply(v, self.unary(), "*")
            elif self.consume("/"):
                v = multiply(v, self.unary(), "/")
            else:
                return v

    def unary(self):
        if self.consume("-"):
            v = self.unary()
            if isinstance(v, Day):
                raise Failure("date_operation", DATE_OPERATION)
            return Num(-v.x, None if v.exact is None else -v.exact)
        if self.consume("+"):
            return self.unary()
        return self.power()

    def power(self):
        b = self.primary()
        if self.consume("^"):
            e = self.unary()
            if isinstance(b, Day) or isinstance(e, Day):
                raise Failure("date_operation", DATE_OPERATION)
            return Num(c_pow(b.x, e.x))
        return b

    def primary(self):
        self.skip()
        if self.pos >= len(self.text):
            raise plain("unexpected end of expression")
        c = self.text[self.pos]
        if c == "(":
            self.pos += 1
            v = self.expression()
            if not self.consume(")"):
                raise plain("missing closing parenthesis")
            return v
        if c.isascii() and (c.isdigit() or c == "."):
            return self.number()
        if c.isascii() and c.isalpha():
            return self.function()
        raise self.unexpected()

    def number(self):
        start = self.pos
        while self.pos < len(self.text) and self.text[self.pos] in "0123456789.":
            self.pos += 1
        run = self.text[start:self.pos]
        if run.count(".") > 1 or run == ".":
            raise Failure("invalid_number", 'invalid number "%s"' % run)
        v = exact(Fraction(run if not run.endswith(".") else run[:-1]))
        if math.isinf(v.x):
            raise Failure("invalid_number", 'invalid number "%s"' % run)
        return v

    def function(self):
        start = self.pos
        while self.pos < len(self.text) and (self.text[self.pos].isascii() and
                                             (self.text[self.pos].isalnum() or
                                              self.text[self.pos] == "_")):
            self.pos += 1
        name = self.text[start:self.pos].lower()
        if not self.consume("("):
            raise Failure("unknown_name",
                          'unknown name "%s"; only functions are supported' % name)
        args = []
        if not self.consume(")"):
            while True:
                args.append(self.expression())
                if self.consume(","):
                    continue
                if self.consume(")"):
                    break
                raise plain("missing closing parenthesis")
        return call(name, args)

    def unexpected(self):
        c = self.text[self.pos]
        code = {"%": "unexpected_percent", ",": "unexpected_comma",
                "=": "unexpected_equals"}.get(c, "unexpected_character")
        return Failure(code, "unexpected %s at position %d" % (quote_rune(c), self.pos + 1))


def format_number(x):
    if not math.isfinite(x):
        raise plain(NOT_FINITE)
    rounded = float("%.14e" % x)
    if not math.isfinite(rounded):
        raise plain(NOT_FINITE)
    if rounded == 0:
        return "0"
    return format(Decimal(repr(rounded)).normalize(), "f")


def evaluate(text):
    if len(text) > 4000:
        raise Failure("expression_too_long", TOO_LONG)
    p = Parser(text)
    v = p.expression()
    p.skip()
    if p.pos < len(text):
        raise p.unexpected()
    if isinstance(v, Day):
        d = date.fromordinal(v.days + EPOCH)
        return "%04d-%02d-%02d" % (d.year, d.month, d.day)
    return format_number(v.x)


# ---- The cases ----

CHOSEN = [
    # Operators, precedence, signs.
    "2 + 2", "  2 + 2  ", "7 - 2 - 1", "8/4/2", "(1+2)*3", "3*-2", "10 - 10", "-0", "--3",
    "+-+3", "-2^2", "2^-1", "2^3^2", "(-2)^2", "(-8)^(1/3)", "0.1 + 0.2", "1/3*3", "1/3", "2/3",
    "2^0.5", "2^70", "2^-1074", "2^-1075", "2^1023 * 2", "007 + .5", "1.", ".5 * 2", "0.0",
    "1.5 - 1.5", "-(1.5 - 1.5)", "1/3 + 1/3 + 1/3 - 1", "0.1 * 3 - 0.3", "0.1 * 3 - 0.3 * 1^1",
    "100 * 1.1", "1.1 * 1.1", "123456789012345678", "1234567890.12345678",
    "0.000000000000000000001234", "99999999999999949", "99999999999999950",
    "9007199254740993", "0.30000000000000004", "1e0",
    # The limits of the double range.
    "1.7976931348623157*10^308", "-1.7976931348623157*10^308", "(2-2^-52)*2^1023",
    "-(2-2^-52)*2^1023", "max(1.7976931348623157*10^308, 1)",
    "min(-1.7976931348623157*10^308, 1)", "1.79769313486231*10^308", "1.7976931348623*10^308",
    "9.99999999999999*10^307", "9.999999999999995*10^307", "2^1024", "-2^1024", "10^309",
    "10^308 * 10", "10^308 * 10 / 10", "1" + "0" * 308 + " * 10 / 10", "1" + "0" * 309,
    "1" + "0" * 308, "17976931348623158" + "0" * 292, "17976931348623157" + "0" * 292,
    "0." + "0" * 323 + "5", "0." + "0" * 330 + "1 * 10^330", "4.9406564584124654*10^-324",
    "2.2250738585072014*10^-308", "5*10^-324 / 2", "1/0.0", "1/(0.1 - 0.1)",
    "0." + "0" * 400 + "1", "1/0." + "0" * 400 + "1",
    # Functions.
    "abs(-3)", "abs(3, 4)", "ABS(-0.5)", "sqrt(16)", "SQRT(2)", "sqrt(-1)", "sqrt(0)", "ln(1)",
    "ln(0)", "ln(-1)", "ln(exp(2))", "log10(1000)", "log10(0.001)", "log10(0)", "exp(1)",
    "exp(710)", "exp(-1000)", "floor(-1.5)", "floor(2.5)", "ceil(-1.5)", "ceil(-0.5)",
    "ceil(2.000001)", "round(2.5)", "Round(2.5)", "round(-2.5)", "round(0.49999999999999994)",
    "round(1234.5678, 2)", "round(1234, -2)", "round(1.005, 2)", "round(2.675, 2)",
    "round(-1234.5678, 1)", "round(1, 15)", "round(1, -15)", "round(1, 16)", "round(1, -16)",
    "round(1, 1.5)", "round(1, 2, 3)", "round()", "round(10^300, 15)", "round(10^300, -15)",
    "round(1.7976931348623157*10^308, 0)", "round(123456789.123456789, 15)", "min(3, 1, 2)",
    "max(3, 1, 2)", "max(7)", "max()", "MIN()", "min(0, -0)", "max(1, sqrt(-1))",
    "min(sqrt(-1), 1)", "max(2^1024, 1)", "abs()", "sqrt()", "sqrt(1, 2)", "foo(1)", "Foo()",
    "f2(1)", "exp2(3)", "pi*2", "PI_2", "e", "x + 1", "0^0", "0^-1", "(-0)^-1", "(-2)^0.5",
    "1^(10^400)", "2^(1/2)^2",
    # Parse errors.
    "15%", "1,000", "2+2=4", "1e3", "2\t+ 2", "2 +\n2", "2(3)", "2 × 3", "1 + 'a'", "3 )",
    "1 +* 2", "(1+2", "max(1 2)", "max(1", "max(1,", "max(,1)", "", "   ", "2 *", "()",
    "1.5.2", ".", "1 + ..", "9" * 400, "1 + 2 ; 3", "€5", "5 €", "1 + \\ 2", "(1))",
    "1 + (2 * (3 - 4)", "--", "^2", "*2", "1 / ", "2 ^", "2 ^ ^ 3",
    # Dates.
    "date(2024, 2, 29) + 1", "date(2026, 1, 31) - date(2025, 12, 31)",
    "date(2025, 12, 31) - date(2026, 1, 31)", "date(2026, 2, 29)", "date(0, 1, 1)",
    "date(10000, 1, 1)", "date(2026, 13, 1)", "date(2026, 0, 1)", "date(2026, 1, 0)",
    "date(2026, 1, 32)", "date(2026, 1, 1.5)", "date(2026, 1)", "date()",
    "date(date(2026, 1, 1), 1, 1)", "date(1900, 2, 29)", "date(2000, 2, 29)", "DATE(1, 1, 1)",
    "date(9999, 12, 31)", "date(1, 1, 1) - 1", "date(9999, 12, 31) + 1", "date(1, 1, 1) + 0",
    "date(1, 1, 1) + 3000000", "date(9999, 12, 31) - 3000000", "date(9999, 12, 31) - 3000001",
    "date(9999, 12, 31) - date(1, 1, 1)", "date(1, 1, 1) - date(9999, 12, 31)",
    "date(1970, 1, 1)", "date(1969, 12, 31) + 1", "date(2026, 1, 1) + 0.5",
    "date(2026, 1, 1) * 2", "date(2026, 1, 1) / 0", "2 ^ date(2026, 1, 1)",
    "date(2026, 1, 1) ^ 2", "-date(2026, 1, 1)", "--date(2026, 1, 1)", "+date(2026, 1, 1)",
    "1 - date(2026, 1, 1)", "10 + date(2026, 1, 1)", "date(2026, 1, 1) + date(2026, 1, 1)",
    "date(2026, 1, 1) + 3000001", "date(2026, 1, 1) + 1/2 * 2", "date(2026, 1, 1) + 2^1",
    "date(2026, 1, 1) + sqrt(-1)", "abs(date(2026, 1, 1))", "max(1, date(2026, 1, 1))",
    "round(date(2026, 1, 1))", "foo(date(2026, 1, 1))", "(date(2026, 3, 1) - 1)",
    "date(2026, 3, 1) - 1 - date(2026, 2, 1)",
    "add_months(date(2026, 3, 31), -1)", "add_months(date(2026, 1, 31), 1)",
    "add_months(date(2024, 1, 31), 1)", "add_months(date(2024, 2, 29), 12)",
    "add_months(date(2024, 2, 29), 48)", "add_months(date(2026, 12, 31), 1)",
    "add_months(date(2026, 1, 15), -13)", "add_months(date(2026, 5, 31), 0)",
    "add_months(date(9999, 12, 1), 1)", "add_months(date(9999, 11, 30), 1)",
    "add_months(date(1, 1, 31), -1)", "add_months(date(1, 2, 28), -1)",
    "add_months(date(2026, 1, 1), 12000)", "add_months(date(2026, 1, 1), -12000)",
    "add_months(date(5000, 1, 1), 12000)", "add_months(date(2026, 1, 1), 12001)",
    "add_months(date(2026, 1, 1), 1.5)", "add_months(date(2026, 1, 1), date(2026, 1, 1))",
    "add_months(1, 1)", "add_months(date(2026, 1, 1))", "add_months(date(2026, 1, 1), 1, 1)",
    "add_months(date(2026, 1, 31), 1) - date(2026, 1, 31)",
    "weekdays(date(2026, 1, 5), date(2026, 1, 11))",
    "weekdays(date(2026, 1, 10), date(2026, 1, 10))",
    "weekdays(date(2026, 1, 5), date(2026, 1, 5))",
    "weekdays(date(2026, 1, 2), date(2026, 1, 1))", "weekdays(date(2026, 1, 2), 5)",
    "weekdays(date(2026, 1, 2))", "weekdays(date(1, 1, 1), date(9999, 12, 31))",
    "weekdays(date(1, 1, 1), date(1, 1, 7))", "weekdays(date(1969, 12, 29), date(1970, 1, 4))",
    "weekdays(date(9999, 12, 27), date(9999, 12, 31))", "weekdays(5, 6)",
    "weekdays(date(2026, 1, 1), date(2026, 12, 31)) + 1",
]


def random_number(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return str(rng.randrange(0, 1000))
    if kind == 1:
        return "%d.%0*d" % (rng.randrange(0, 100000), 2, rng.randrange(0, 100))
    if kind == 2:
        digits = rng.randrange(1, 29)
        n = str(rng.randrange(10 ** (digits - 1), 10 ** digits))
        point = rng.randrange(0, digits + 1)
        return (n[:point] or "0") + "." + n[point:] if point < digits else n
    if kind == 3:
        return "0.%0*d" % (rng.randrange(1, 20), rng.randrange(1, 1000))
    return rng.choice(["0.1", "0.2", "0.3", "1.005", "2.675", "3", "7", "10"])


def random_expression(rng, depth):
    if depth == 0 or rng.random() < 0.25:
        return random_number(rng)
    kind = rng.randrange(10)
    a = random_expression(rng, depth - 1)
    b = random_expression(rng, depth - 1)
    if kind < 5:
        return "%s %s %s" % (a, rng.choice("+-*/"), b)
    if kind == 5:
        return "(%s)" % a
    if kind == 6:
        return "-%s" % a
    if kind == 7:
        return "%s^%s" % (a, rng.choice(["2", "0.5", "-1", "3", "(1/3)"]))
    if kind == 8:
        return "%s(%s)" % (rng.choice(list(ONE_ARGUMENT)), a)
    return rng.choice(["round(%s, %d)" % (a, rng.randrange(-15, 16)), "round(%s)" % a,
                       "min(%s, %s)" % (a, b), "max(%s, %s)" % (a, b)])


def random_date(rng):
    y = rng.choice([1, 2, 4, 1600, 1899, 1900, 1969, 1970, 2000, 2024, 2026, 9998, 9999,
                    rng.randrange(1, 10000)])
    m = rng.randrange(1, 13)
    d = rng.choice([1, 15, 28, 29, 30, 31, rng.randrange(1, 32)])
    return "date(%d, %d, %d)" % (y, m, d)


def generated(rng):
    out = [random_expression(rng, rng.randrange(1, 5)) for _ in range(120)]
    for _ in range(30):
        out.append("add_months(%s, %d)" % (random_date(rng),
                                           rng.choice([1, -1, 12, -12, 13, 25, -25, 1200,
                                                       rng.randrange(-12000, 12001)])))
    for _ in range(25):
        out.append("weekdays(%s, %s)" % (random_date(rng), random_date(rng)))
    for _ in range(20):
        out.append("%s %s %d" % (random_date(rng), rng.choice("+-"),
                                 rng.choice([1, 7, 365, 36524, 3000000, rng.randrange(0, 10**6)])))
    for _ in range(10):
        out.append("%s - %s" % (random_date(rng), random_date(rng)))
    return out


def main():
    sys.setrecursionlimit(20000)  # a thousand parentheses nest six calls each
    rng = random.Random(20261230)
    # Lengths are counted in code points: "×" is one, though two bytes.
    limits = ["1+" * 1999 + "1", "1+" * 1999 + "12", "1+" * 2000 + "1", "1" + " " * 3998 + "×",
              "1" + " " * 3999 + "×", "(" * 1000 + "1" + ")" * 1000]
    expressions = CHOSEN + generated(rng) + limits
    cases = []
    seen = set()
    for text in expressions:
        if text in seen:
            continue
        seen.add(text)
        try:
            cases.append({"expression": text, "result": evaluate(text)})
        except Failure as f:
            cases.append({"expression": text, "code": f.code, "error": f.message})
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "calculator_cases.json")
    with open(path, "w", encoding="utf-8") as out:
        out.write("[\n")
        out.write(",\n".join(json.dumps(c, ensure_ascii=False) for c in cases))
        out.write("\n]\n")


if __name__ == "__main__":
    main()
