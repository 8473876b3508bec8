//! The catalogue's expression engine behind a C interface: expressions are read and compiled by
//! the dialect's own parser and compiler. A match's span is found by a finite-automaton
//! simulation of the compiled program that counts its steps, so that the caller can bound the
//! work of a whole scan; the dialect's own lazy DFA tells it where no match can start, so that
//! the simulation runs only near the matches.
//!
//! The simulation follows every thread of the program in lock step over the text, so a search
//! costs at most the program's size per character, whatever the expression; leftmost-first
//! priority is the order in which threads are added.
//!
//! The DFA searches expressions derived from the pattern with its assertions (`\b`, `^`…)
//! dropped, so that they match wherever the pattern does and read no context: the whole of it,
//! to learn whether it can match at all from a position and where the earliest match ends; its
//! lead, the part of its matches up to the first repetition without an upper bound, whose
//! matches are no longer than a known length (a pattern match that starts at `s` holds a match
//! of the lead that starts at `s`, so none starts before the earliest end of a lead match less
//! that length); and, where the lead matches nearly everywhere, the prefixes of its matches
//! (every match ends at the earliest end or later, so the text from its start up to there is
//! such a prefix). The simulation starts at the latest of these bounds and hands back to the
//! DFA as soon as it has no thread left. Each search of the DFA reads a stretch of text whose
//! length the caller knows, so its work is counted with the simulation's.

use std::ffi::CString;
use std::os::raw::{c_char, c_int};
use std::panic::{catch_unwind, AssertUnwindSafe};

use regex::internal::{CharInput, Compiler, Input, InputAt, Inst, LiteralSearcher, Program};
use regex_syntax::ast::{self, Ast, ErrorKind as AstKind};
use regex_syntax::hir::literal::Literals;
use regex_syntax::hir::ErrorKind as TranslateKind;
use regex_syntax::hir::{self, Hir, HirKind, RepetitionKind, RepetitionRange};
use regex_syntax::hir::translate::TranslatorBuilder;

const NEST_LIMIT: u32 = 250;
const PROGRAM_LIMIT: usize = 10 * 1024 * 1024;

pub struct Compiled {
    prog: Program,
    skip: Option<Skip>,
}

// What the DFA searches in place of the pattern (see the crate's header).
struct Skip {
    whole: regex::Regex,
    lead: regex::Regex,
    // the longest match of `lead`, in bytes
    lead_len: usize,
    // whether `lead` is `whole`
    lead_is_whole: bool,
    // the most bytes of text one call into the DFA reads
    window: usize,
    // the prefixes of the whole's matches (or a larger set), up to the end of the text searched
    prefix: Option<regex::Regex>,
}

// The expressions below are written out as text for the DFA's compiler, which reads the order
// of operations from groups: every part of a compound expression is one.
fn grouped(h: Hir) -> Hir {
    Hir::group(hir::Group { kind: hir::GroupKind::NonCapturing, hir: Box::new(h) })
}

fn repeated(kind: RepetitionKind, greedy: bool, h: Hir) -> Hir {
    Hir::repetition(hir::Repetition { kind, greedy, hir: Box::new(grouped(h)) })
}

// The pattern with its assertions dropped.
fn relaxed(h: &Hir) -> Hir {
    match h.kind() {
        HirKind::Anchor(_) | HirKind::WordBoundary(_) => Hir::empty(),
        HirKind::Group(g) => grouped(relaxed(&g.hir)),
        HirKind::Repetition(r) => repeated(r.kind.clone(), r.greedy, relaxed(&r.hir)),
        HirKind::Concat(xs) => Hir::concat(xs.iter().map(|x| grouped(relaxed(x))).collect()),
        HirKind::Alternation(xs) => Hir::alternation(xs.iter().map(|x| grouped(relaxed(x))).collect()),
        _ => h.clone(),
    }
}

fn repetition_bounds(kind: &RepetitionKind) -> (u32, Option<u32>) {
    match kind {
        RepetitionKind::ZeroOrOne => (0, Some(1)),
        RepetitionKind::ZeroOrMore => (0, None),
        RepetitionKind::OneOrMore => (1, None),
        RepetitionKind::Range(RepetitionRange::Exactly(n)) => (*n, Some(*n)),
        RepetitionKind::Range(RepetitionRange::AtLeast(n)) => (*n, None),
        RepetitionKind::Range(RepetitionRange::Bounded(m, n)) => (*m, Some(*n)),
    }
}

// The lead of an assertion-free expression: every match of `h` begins with a match of the lead,
// and the lead's matches have a bounded length. The flag tells whether the lead is `h` whole.
fn lead(h: &Hir) -> (Hir, bool) {
    match h.kind() {
        HirKind::Group(g) => lead(&g.hir),
        HirKind::Repetition(r) => {
            let (min, max) = repetition_bounds(&r.kind);
            let (sub, whole) = lead(&r.hir);
            match (whole, max) {
                (true, Some(_)) => (repeated(r.kind.clone(), r.greedy, sub), true),
                _ if min == 0 => (Hir::empty(), false),
                (true, None) => (repeated(RepetitionKind::Range(RepetitionRange::Exactly(min)), true, sub), false),
                (false, _) => (sub, false),
            }
        }
        HirKind::Concat(xs) => {
            let mut out = vec![];
            for x in xs {
                let (part, whole) = lead(x);
                out.push(grouped(part));
                if !whole {
                    return (Hir::concat(out), false);
                }
            }
            (Hir::concat(out), true)
        }
        HirKind::Alternation(xs) => {
            let mut all = true;
            let parts = xs
                .iter()
                .map(|x| {
                    let (part, whole) = lead(x);
                    all &= whole;
                    grouped(part)
                })
                .collect();
            (Hir::alternation(parts), all)
        }
        _ => (h.clone(), true),
    }
}

// The prefixes of the matches of an assertion-free expression, the empty one and the whole
// matches included.
fn prefixes(h: &Hir) -> Hir {
    let optional = |h: Hir| repeated(RepetitionKind::ZeroOrOne, true, h);
    match h.kind() {
        HirKind::Empty | HirKind::Anchor(_) | HirKind::WordBoundary(_) => Hir::empty(),
        HirKind::Literal(_) | HirKind::Class(_) => optional(h.clone()),
        HirKind::Group(g) => prefixes(&g.hir),
        // A prefix of up to `max` copies is fewer than `max` whole copies and a prefix of one more.
        HirKind::Repetition(r) => match repetition_bounds(&r.kind).1 {
            Some(0) => Hir::empty(),
            max => Hir::concat(vec![
                repeated(
                    match max {
                        Some(n) => RepetitionKind::Range(RepetitionRange::Bounded(0, n - 1)),
                        None => RepetitionKind::ZeroOrMore,
                    },
                    true,
                    (*r.hir).clone(),
                ),
                grouped(prefixes(&r.hir)),
            ]),
        },
        // A prefix of `x y…` is one of `x`, or `x` whole and a prefix of `y…`.
        HirKind::Concat(xs) => xs.iter().rev().skip(1).fold(prefixes(xs.last().unwrap()), |rest, x| {
            Hir::alternation(vec![
                grouped(prefixes(x)),
                grouped(Hir::concat(vec![grouped(x.clone()), grouped(rest)])),
            ])
        }),
        HirKind::Alternation(xs) => Hir::alternation(xs.iter().map(|x| grouped(prefixes(x))).collect()),
    }
}

// Every character an expression can match, as one class.
fn alphabet(h: &Hir, out: &mut hir::ClassUnicode) {
    match h.kind() {
        HirKind::Literal(hir::Literal::Unicode(c)) => out.push(hir::ClassUnicodeRange::new(*c, *c)),
        HirKind::Literal(hir::Literal::Byte(b)) => out.push(hir::ClassUnicodeRange::new(*b as char, *b as char)),
        HirKind::Class(hir::Class::Unicode(c)) => out.union(c),
        HirKind::Class(hir::Class::Bytes(c)) => {
            for r in c.iter() {
                out.push(hir::ClassUnicodeRange::new(r.start() as char, r.end() as char));
            }
        }
        HirKind::Group(g) => alphabet(&g.hir, out),
        HirKind::Repetition(r) => alphabet(&r.hir, out),
        HirKind::Concat(xs) | HirKind::Alternation(xs) => xs.iter().for_each(|x| alphabet(x, out)),
        _ => {}
    }
}

// The longest match of an expression whose repetitions are all bounded, in bytes; none when it
// is longer than any text.
fn longest(h: &Hir) -> Option<usize> {
    Some(match h.kind() {
        HirKind::Empty | HirKind::Anchor(_) | HirKind::WordBoundary(_) => 0,
        HirKind::Literal(hir::Literal::Unicode(c)) => c.len_utf8(),
        HirKind::Literal(hir::Literal::Byte(_)) => 1,
        HirKind::Class(hir::Class::Bytes(_)) => 1,
        HirKind::Class(hir::Class::Unicode(c)) => c.iter().last().map_or(0, |r| r.end().len_utf8()),
        HirKind::Group(g) => longest(&g.hir)?,
        HirKind::Repetition(r) => longest(&r.hir)?.checked_mul(repetition_bounds(&r.kind).1? as usize)?,
        HirKind::Concat(xs) => xs.iter().try_fold(0usize, |n, x| n.checked_add(longest(x)?))?,
        HirKind::Alternation(xs) => xs.iter().try_fold(0usize, |n, x| Some(n.max(longest(x)?)))?,
    })
}

fn dfa_of(h: &Hir) -> Option<regex::Regex> {
    regex::RegexBuilder::new(&h.to_string())
        .size_limit(PROGRAM_LIMIT)
        .dfa_size_limit(DFA_CACHE_BYTES)
        .nest_limit(4 * NEST_LIMIT)
        .build()
        .ok()
}

// None when the DFA cannot take the derived expressions (a program too large): the simulation
// then searches on its own.
fn skip_of(h: &Hir, program_size: usize) -> Option<Skip> {
    let whole = relaxed(h);
    let (lead, lead_is_whole) = lead(&whole);
    let lead_len = longest(&lead)?;
    // The prefixes of its matches, or where those make too large a program, the runs of the
    // characters it can match at all: a larger set, so a bound no later than theirs.
    let up_to_end = |h: Hir| dfa_of(&Hir::concat(vec![grouped(h), Hir::anchor(hir::Anchor::EndText)]));
    let prefix = up_to_end(prefixes(&whole)).or_else(|| {
        let mut chars = hir::ClassUnicode::empty();
        alphabet(&whole, &mut chars);
        up_to_end(repeated(RepetitionKind::ZeroOrMore, true, Hir::class(hir::Class::Unicode(chars))))
    });
    let window = (DFA_WINDOW_WORK / (DERIVED_GROWTH * program_size).max(1)).clamp(DFA_WINDOW_MIN, DFA_WINDOW_MAX);
    Some(Skip { whole: dfa_of(&whole)?, lead: dfa_of(&lead)?, lead_len, lead_is_whole, window, prefix })
}

// Classes of bytes outside ASCII match part of a character, which no text value can hold.
fn splits_characters(h: &Hir) -> bool {
    match h.kind() {
        HirKind::Literal(hir::Literal::Byte(_)) => true,
        HirKind::Class(hir::Class::Bytes(c)) => !c.is_all_ascii(),
        HirKind::Group(g) => splits_characters(&g.hir),
        HirKind::Repetition(r) => splits_characters(&r.hir),
        HirKind::Concat(xs) | HirKind::Alternation(xs) => xs.iter().any(splits_characters),
        _ => false,
    }
}

fn at_offset(message: &str, offset: usize) -> String {
    format!("{} at offset {}", message, offset)
}

fn syntax_message(pattern: &str, e: &regex_syntax::Error) -> String {
    match e {
        regex_syntax::Error::Parse(e) => {
            let at = e.span().start.offset;
            let text = match e.kind() {
                AstKind::CaptureLimitExceeded => "too many capture groups",
                AstKind::ClassEscapeInvalid | AstKind::EscapeUnrecognized => "unrecognized escape sequence",
                AstKind::ClassRangeInvalid => "range out of order in character class",
                AstKind::ClassRangeLiteral => "invalid range in character class",
                AstKind::ClassUnclosed => "missing terminating ] for character class",
                AstKind::DecimalEmpty
                | AstKind::DecimalInvalid
                | AstKind::RepetitionCountDecimalEmpty
                | AstKind::RepetitionCountUnclosed => "invalid repetition",
                AstKind::RepetitionCountInvalid => "invalid repetition range",
                AstKind::RepetitionMissing => "repetition operator missing expression",
                AstKind::EscapeHexEmpty | AstKind::EscapeHexInvalidDigit => "invalid hexadecimal escape",
                AstKind::EscapeHexInvalid => "invalid code point",
                AstKind::EscapeUnexpectedEof => "escape sequence cut short by the end of the expression",
                AstKind::FlagDanglingNegation => "flag negation without a flag",
                AstKind::FlagDuplicate { .. } => "repeated flag",
                AstKind::FlagRepeatedNegation { .. } => "repeated flag negation",
                AstKind::FlagUnexpectedEof | AstKind::FlagUnrecognized => "unsupported group syntax",
                AstKind::GroupNameDuplicate { .. } => "duplicate capture group name",
                AstKind::GroupNameEmpty | AstKind::GroupNameInvalid | AstKind::GroupNameUnexpectedEof => {
                    "invalid capture group name"
                }
                AstKind::GroupUnclosed => "missing closing parenthesis",
                AstKind::GroupUnopened => "unmatched closing parenthesis",
                AstKind::NestLimitExceeded(_) => {
                    if pattern.as_bytes().get(at) == Some(&b'(') {
                        "parentheses are too deeply nested"
                    } else {
                        "character classes are too deeply nested"
                    }
                }
                AstKind::UnicodeClassInvalid => "unknown property after \\P or \\p",
                AstKind::UnsupportedBackreference => return "back-references are not supported".to_string(),
                AstKind::UnsupportedLookAround => "look-around is not supported",
                _ => return at_offset(&e.kind().to_string(), at),
            };
            at_offset(text, at)
        }
        regex_syntax::Error::Translate(e) => {
            let at = e.span().start.offset;
            let text = match e.kind() {
                TranslateKind::UnicodeNotAllowed => "Unicode not allowed here",
                TranslateKind::InvalidUtf8 => "pattern can match invalid UTF-8",
                TranslateKind::UnicodePropertyNotFound | TranslateKind::UnicodePropertyValueNotFound => {
                    "unknown property after \\P or \\p"
                }
                TranslateKind::UnicodePerlClassNotFound => "Unicode class not available",
                TranslateKind::UnicodeCaseUnavailable => "Unicode case folding not available",
                TranslateKind::EmptyClassNotAllowed => "empty character class",
                _ => return at_offset(&e.kind().to_string(), at),
            };
            at_offset(text, at)
        }
        _ => e.to_string(),
    }
}

// This release of the parser reads the operator of `\p{name!=value}` but then translates the
// class as `\p{name=value}`; written as the negated class it stands for, it means what it says.
fn negate_not_equal(c: &mut ast::ClassUnicode) {
    if let ast::ClassUnicodeKind::NamedValue { ref mut op, .. } = c.kind {
        if matches!(op, ast::ClassUnicodeOpKind::NotEqual) {
            *op = ast::ClassUnicodeOpKind::Equal;
            c.negated = !c.negated;
        }
    }
}

fn negate_not_equal_in_set(set: &mut ast::ClassSet) {
    match set {
        ast::ClassSet::Item(item) => negate_not_equal_in_item(item),
        ast::ClassSet::BinaryOp(op) => {
            negate_not_equal_in_set(&mut op.lhs);
            negate_not_equal_in_set(&mut op.rhs);
        }
    }
}

fn negate_not_equal_in_item(item: &mut ast::ClassSetItem) {
    match item {
        ast::ClassSetItem::Unicode(c) => negate_not_equal(c),
        ast::ClassSetItem::Bracketed(b) => negate_not_equal_in_set(&mut b.kind),
        ast::ClassSetItem::Union(u) => u.items.iter_mut().for_each(negate_not_equal_in_item),
        _ => {}
    }
}

// The parser's nesting limit bounds the depth of this walk.
fn negate_not_equal_in(ast: &mut Ast) {
    match ast {
        Ast::Class(ast::Class::Unicode(c)) => negate_not_equal(c),
        Ast::Class(ast::Class::Bracketed(b)) => negate_not_equal_in_set(&mut b.kind),
        Ast::Repetition(r) => negate_not_equal_in(&mut r.ast),
        Ast::Group(g) => negate_not_equal_in(&mut g.ast),
        Ast::Alternation(a) => a.asts.iter_mut().for_each(negate_not_equal_in),
        Ast::Concat(c) => c.asts.iter_mut().for_each(negate_not_equal_in),
        _ => {}
    }
}

fn compile(pattern: &str) -> Result<Compiled, String> {
    let mut tree = ast::parse::ParserBuilder::new()
        .nest_limit(NEST_LIMIT)
        .build()
        .parse(pattern)
        .map_err(|e| syntax_message(pattern, &regex_syntax::Error::Parse(e)))?;
    negate_not_equal_in(&mut tree);
    let hir: Hir = TranslatorBuilder::new()
        .allow_invalid_utf8(false)
        .unicode(true)
        .build()
        .translate(pattern, &tree)
        .map_err(|e| syntax_message(pattern, &regex_syntax::Error::Translate(e)))?;
    if splits_characters(&hir) {
        return Err("a class without Unicode that holds bytes outside ASCII, such as (?-u:\\W), \
                    can match part of a character"
            .to_string());
    }
    // The dialect's own compiler decides what is too large, over all the programs it builds.
    if let Err(e) = regex::RegexBuilder::new(pattern)
        .nest_limit(NEST_LIMIT)
        .size_limit(PROGRAM_LIMIT)
        .build()
    {
        return Err(match e {
            regex::Error::CompiledTooBig(_) => "regular expression is too large".to_string(),
            other => other.to_string(),
        });
    }
    // Matching runs over characters, so every position is a character boundary and an ASCII word
    // boundary is tested between characters.
    let mut prog = Compiler::new()
        .size_limit(PROGRAM_LIMIT)
        .bytes(false)
        .only_utf8(true)
        .compile(std::slice::from_ref(&hir))
        .map_err(|_| "regular expression is too large".to_string())?;
    // A literal that every match starts with lets the search skip ahead while no thread is live.
    let mut prefixes = Literals::empty();
    let usable = hir.is_anchored_start() || !hir.is_any_anchored_start();
    if usable && prefixes.union_prefixes(&hir) {
        prog.prefixes = LiteralSearcher::prefixes(prefixes);
    }
    let skip = skip_of(&hir, prog.insts.len());
    Ok(Compiled { prog, skip })
}

struct Threads {
    dense: Vec<usize>,
    sparse: Vec<usize>,
    len: usize,
    // start of the match each thread carries
    starts: Vec<usize>,
}

impl Threads {
    fn new(n: usize) -> Threads {
        Threads { dense: vec![0; n], sparse: vec![0; n], len: 0, starts: vec![0; n] }
    }
    fn contains(&self, ip: usize) -> bool {
        let i = self.sparse[ip];
        i < self.len && self.dense[i] == ip
    }
    fn insert(&mut self, ip: usize) {
        self.dense[self.len] = ip;
        self.sparse[ip] = self.len;
        self.len += 1;
    }
    fn clear(&mut self) {
        self.len = 0;
    }
}

enum Outcome {
    Found(usize, usize),
    None,
    Exhausted,
    // No match starts between the start of the search and this position.
    NoneBefore(usize),
}

struct Search<'a, I: Input> {
    prog: &'a Program,
    input: I,
    stack: Vec<usize>,
    steps: u64,
    clist: Threads,
    nlist: Threads,
    // The thread's processor time (see `thread_nanos`) at which the budget runs out, whatever the
    // steps: a step may cost more than `NANOS_PER_STEP`. It is read every `STEPS_PER_CLOCK` steps.
    deadline: u64,
    next_clock: u64,
}

impl<'a, I: Input> Search<'a, I> {
    // Follows the empty transitions from `ip`, in priority order, adding every thread that waits
    // on a character (or is a match) to `list`.
    fn add(&mut self, list: &mut Threads, ip: usize, start: usize, at: InputAt) {
        // Most threads land on an instruction that waits on a character: there is no empty
        // transition to follow, and no need of the stack.
        if list.contains(ip) {
            self.steps += 1;
            return;
        }
        if let Inst::Match(_) | Inst::Char(_) | Inst::Ranges(_) | Inst::Bytes(_) = self.prog.insts[ip] {
            self.steps += 1;
            list.insert(ip);
            list.starts[ip] = start;
            return;
        }
        self.stack.push(ip);
        while let Some(mut ip) = self.stack.pop() {
            loop {
                self.steps += 1;
                if list.contains(ip) {
                    break;
                }
                list.insert(ip);
                list.starts[ip] = start;
                match self.prog.insts[ip] {
                    Inst::EmptyLook(ref inst) => {
                        if self.input.is_empty_match(at, inst) {
                            ip = inst.goto;
                        } else {
                            break;
                        }
                    }
                    Inst::Save(ref inst) => ip = inst.goto,
                    Inst::Split(ref inst) => {
                        self.stack.push(inst.goto2);
                        ip = inst.goto1;
                    }
                    Inst::Match(_) | Inst::Char(_) | Inst::Ranges(_) | Inst::Bytes(_) => break,
                }
            }
        }
    }

    // A search that has no thread left at `hand_back` or later stops rather than start one at the
    // next position, for the caller to tell where the next match may start.
    fn run(&mut self, start: usize, budget: u64, hand_back: usize) -> Outcome {
        let mut clist = std::mem::replace(&mut self.clist, Threads::new(0));
        let mut nlist = std::mem::replace(&mut self.nlist, Threads::new(0));
        clist.clear();
        nlist.clear();
        let end = self.input.len();
        let mut at = self.input.at(start);
        let mut found: Option<(usize, usize)> = None;
        loop {
            if self.steps >= self.next_clock {
                self.next_clock = self.steps + STEPS_PER_CLOCK;
                if thread_nanos() > self.deadline {
                    self.steps = budget + 1;
                }
            }
            if self.steps > budget {
                self.clist = clist;
                self.nlist = nlist;
                return Outcome::Exhausted;
            }
            if clist.len == 0 {
                if found.is_some() || (!at.is_start() && self.prog.is_anchored_start) {
                    break;
                }
                if at.pos() >= hand_back && at.pos() > start {
                    self.clist = clist;
                    self.nlist = nlist;
                    return Outcome::NoneBefore(at.pos());
                }
                if !self.prog.prefixes.is_empty() {
                    at = match self.input.prefix_at(&self.prog.prefixes, at) {
                        None => break,
                        Some(at) => at,
                    };
                }
            }
            // A new thread starts at every position until a match is found: those of earlier
            // positions take priority, being leftmost.
            if found.is_none() && (clist.len == 0 || !self.prog.is_anchored_start) {
                self.add(&mut clist, self.prog.start, at.pos(), at);
            }
            let next = self.input.at(at.next_pos());
            let mut i = 0;
            while i < clist.len {
                let ip = clist.dense[i];
                let s = clist.starts[ip];
                i += 1;
                self.steps += 1;
                let goto = match self.prog.insts[ip] {
                    Inst::Match(_) => {
                        // Threads after this one have lower priority: drop them.
                        found = Some((s, at.pos()));
                        break;
                    }
                    Inst::Char(ref inst) => if inst.c == at.char() { Some(inst.goto) } else { None },
                    Inst::Ranges(ref inst) => if inst.matches(at.char()) { Some(inst.goto) } else { None },
                    Inst::Bytes(ref inst) => match at.byte() {
                        Some(b) if inst.matches(b) => Some(inst.goto),
                        _ => None,
                    },
                    _ => None,
                };
                if let Some(goto) = goto {
                    self.add(&mut nlist, goto, s, next);
                }
            }
            if at.pos() >= end {
                break;
            }
            at = next;
            std::mem::swap(&mut clist, &mut nlist);
            nlist.clear();
        }
        self.clist = clist;
        self.nlist = nlist;
        match found {
            Some((b, e)) => Outcome::Found(b, e),
            None => Outcome::None,
        }
    }
}

fn into_error(out: *mut *mut c_char, text: String) {
    if out.is_null() {
        return;
    }
    let text = CString::new(text.replace('\0', " ")).unwrap_or_default();
    unsafe { *out = text.into_raw() };
}

/// Compiles `pattern` (UTF-8, `len` bytes). On success stores the program in `*out` and returns
/// 0; on failure stores the error text (free with `rodad_regex_error_free`) and returns -1.
#[no_mangle]
pub extern "C" fn rodad_regex_compile(pattern: *const u8, len: usize, out: *mut *mut Compiled,
                                      error: *mut *mut c_char) -> c_int {
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(pattern, len) } };
    let result = catch_unwind(|| match std::str::from_utf8(bytes) {
        Ok(p) => compile(p),
        Err(_) => Err("expression is not UTF-8".to_string()),
    });
    match result {
        Ok(Ok(c)) => {
            unsafe { *out = Box::into_raw(Box::new(c)) };
            0
        }
        Ok(Err(text)) => {
            into_error(error, text);
            -1
        }
        Err(_) => {
            into_error(error, "internal fault of the expression compiler".to_string());
            -1
        }
    }
}

#[no_mangle]
pub extern "C" fn rodad_regex_free(c: *mut Compiled) {
    if !c.is_null() {
        drop(unsafe { Box::from_raw(c) });
    }
}

#[no_mangle]
pub extern "C" fn rodad_regex_error_free(e: *mut c_char) {
    if !e.is_null() {
        drop(unsafe { CString::from_raw(e) });
    }
}

#[repr(C)]
pub struct Span {
    pub begin: usize,
    pub end: usize,
}

fn next_boundary(text: &[u8], at: usize) -> usize {
    let mut i = at + 1;
    while i < text.len() && (text[i] & 0xC0) == 0x80 {
        i += 1;
    }
    i
}

// The DFA reads this many bytes for a step of the simulation: it costs a fraction of one. A call
// into it costs about as much as this many steps, whatever it reads.
const DFA_BYTES_PER_STEP: u64 = 4;
const DFA_CALL_STEPS: u64 = 16;
// Where the DFA's cache of states overflows, it reads the text with its own thread simulation,
// at a cost per byte up to the program's size: so each call reads at most a window of the text,
// the smaller the larger the program (a window times the program's size is at most
// `DFA_WINDOW_WORK`, a few milliseconds of that simulation), and is charged the processor time
// it took where that exceeds its bytes' share, a step for `NANOS_PER_STEP` nanoseconds.
const DFA_WINDOW_WORK: usize = 1 << 22;
const DFA_WINDOW_MIN: usize = 1 << 10;
const DFA_WINDOW_MAX: usize = 1 << 16;
const NANOS_PER_STEP: u64 = 5;
// The cache of states each derived expression's DFA may hold, per thread.
const DFA_CACHE_BYTES: usize = 512 * 1024;
// The derived expressions repeat a part of the pattern up to this many times.
const DERIVED_GROWTH: usize = 3;

#[repr(C)]
struct Timespec {
    tv_sec: i64,
    tv_nsec: i64,
}
extern "C" {
    fn clock_gettime(clock: i32, ts: *mut Timespec) -> i32;
}
const CLOCK_THREAD_CPUTIME_ID: i32 = 3;

fn thread_nanos() -> u64 {
    let mut ts = Timespec { tv_sec: 0, tv_nsec: 0 };
    unsafe { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &mut ts) };
    ts.tv_sec as u64 * 1_000_000_000 + ts.tv_nsec as u64
}

fn floor_boundary(text: &[u8], mut at: usize) -> usize {
    while at > 0 && at < text.len() && (text[at] & 0xC0) == 0x80 {
        at -= 1;
    }
    at
}

fn ceil_boundary(text: &[u8], mut at: usize) -> usize {
    while at < text.len() && (text[at] & 0xC0) == 0x80 {
        at += 1;
    }
    at
}

// The work budget of one search, charged by the steps of the simulation and by the DFA's
// reading, and at least by the processor time they took. The clock is read once the steps charged
// since its last reading reach `STEPS_PER_CLOCK`, or once the DFA may have spent as much since
// (where its cache of states overflows, a call costs up to the program's size a byte read, see
// `DFA_WINDOW_WORK`), by the simulation too while it runs (see `Search::deadline`), and at the
// end of the search: no part of a search runs long uncharged, and a step that costs more than
// `NANOS_PER_STEP` is charged what it cost.
struct Meter<'a> {
    budget: &'a mut u64,
    clock: u64,
    since_clock: u64,
    // the most work the DFA may have done since the clock was read, and per byte it reads
    dfa_work: u64,
    dfa_work_per_byte: u64,
}

const STEPS_PER_CLOCK: u64 = 1 << 14;
// A step of the simulation follows about one instruction of the program.
const DFA_WORK_PER_CLOCK: u64 = STEPS_PER_CLOCK * 16;

impl<'a> Meter<'a> {
    fn new(budget: &'a mut u64, program_size: usize) -> Meter<'a> {
        let dfa_work_per_byte = (DERIVED_GROWTH * program_size) as u64;
        Meter { budget, clock: thread_nanos(), since_clock: 0, dfa_work: 0, dfa_work_per_byte }
    }

    fn charge(&mut self, steps: u64) -> bool {
        if steps > *self.budget {
            *self.budget = 0;
            return false;
        }
        *self.budget -= steps;
        self.since_clock += steps;
        true
    }

    // Charges the processor time since the last reading, where it exceeds the steps charged since.
    fn clock(&mut self) -> bool {
        let now = thread_nanos();
        let spent = now.saturating_sub(self.clock) / NANOS_PER_STEP;
        if !self.charge(spent.saturating_sub(self.since_clock)) {
            return false;
        }
        self.clock = now;
        self.since_clock = 0;
        self.dfa_work = 0;
        true
    }

    // Charges `steps`, and the processor time where the clock is due.
    fn spend(&mut self, steps: u64) -> bool {
        self.charge(steps) && (self.since_clock < STEPS_PER_CLOCK && self.dfa_work < DFA_WORK_PER_CLOCK || self.clock())
    }

    // The processor time at which what is left of the budget runs out.
    fn deadline(&self) -> u64 {
        let left = self.budget.saturating_add(self.since_clock);
        self.clock.saturating_add(left.saturating_mul(NANOS_PER_STEP))
    }

    // Runs one call into the DFA, which tells the result and how many bytes it read, and charges
    // it; none when the budget ran out (it is then 0).
    fn dfa<R>(&mut self, call: impl FnOnce() -> (R, usize)) -> Option<R> {
        let (out, bytes) = call();
        self.dfa_work = self.dfa_work.saturating_add((bytes as u64).saturating_mul(self.dfa_work_per_byte));
        if !self.spend(DFA_CALL_STEPS + bytes as u64 / DFA_BYTES_PER_STEP) {
            return None;
        }
        Some(out)
    }
}

// The earliest end of a match from `from` on, and how far the DFA read to learn it.
fn shortest(re: &regex::Regex, t: &str, from: usize) -> (Option<usize>, usize) {
    let end = re.shortest_match_at(t, from);
    (end, end.unwrap_or(t.len()) - from)
}

// The earliest end of a match of `re`, whose matches are at most `longest` bytes long, starting
// at `pos` or later, read a window at a time.
fn first_end(re: &regex::Regex, longest: usize, window: usize, t: &str, pos: usize, meter: &mut Meter)
             -> Option<Option<usize>> {
    let text = t.as_bytes();
    let span = window.max(2 * longest + 4);
    let mut from = pos;
    loop {
        let to = ceil_boundary(text, (from + span).min(text.len()));
        if let Some(end) = meter.dfa(|| shortest(re, &t[..to], from))? {
            return Some(Some(end));
        }
        if to == text.len() {
            return Some(None);
        }
        // No match that starts up to `longest` bytes before `to` ends by `to`.
        from = floor_boundary(text, to - longest).max(next_boundary(text, from));
    }
}

fn find_all(c: &Compiled, text: &[u8], budget: &mut u64) -> Result<Vec<Span>, ()> {
    let prog = &c.prog;
    let n = prog.insts.len();
    // Setting up the thread lists costs in proportion to the program.
    let mut meter = Meter::new(budget, n);
    if !meter.charge(n as u64) {
        return Err(());
    }
    let skip = match (&c.skip, std::str::from_utf8(text)) {
        (Some(skip), Ok(text)) => Some((skip, text)),
        _ => None,
    };
    let mut s = Search {
        prog,
        input: CharInput::new(text),
        stack: vec![],
        steps: 0,
        clist: Threads::new(n),
        nlist: Threads::new(n),
        deadline: u64::MAX,
        next_clock: 0,
    };
    let mut out = vec![];
    let mut pos = 0;
    // No match of the pattern that starts at `pos` or later ends before this.
    let mut earliest_end = 0;
    while pos <= text.len() {
        let mut from = pos;
        let mut hand_back = usize::MAX;
        if let Some((skip, t)) = skip {
            // The lead matches wherever the whole does: without a lead match there is none.
            let end = match first_end(&skip.lead, skip.lead_len, skip.window, t, pos, &mut meter) {
                None => return Err(()),
                Some(None) => break,
                Some(Some(end)) => end,
            };
            from = floor_boundary(text, end.saturating_sub(skip.lead_len).max(pos));
            if pos >= earliest_end {
                // Where the window holds no match, every match ends after it.
                earliest_end = if skip.lead_is_whole {
                    end
                } else {
                    let to = ceil_boundary(text, (from + skip.window).min(text.len()));
                    match meter.dfa(|| shortest(&skip.whole, &t[..to], from)) {
                        None => return Err(()),
                        Some(Some(end)) => end,
                        Some(None) if to == text.len() => break,
                        Some(None) => to,
                    }
                };
            }
            // Where the lead skipped nothing it matches nearly everywhere. Every match from here
            // ends at `earliest_end` or later, so the text from its start up to there is a
            // prefix of a match: none starts before the first such prefix.
            if from == pos {
                if let Some(prefix) = &skip.prefix {
                    let found = meter.dfa(|| (prefix.find_at(&t[..earliest_end], pos), 2 * (earliest_end - pos)));
                    from = found.ok_or(())?.map_or(pos, |m| m.start());
                }
            }
            // Asking the DFA again at every position where the lead skips nothing would cost
            // more than the simulation's own search up to where a match may end.
            hand_back = if from > pos { from } else { earliest_end };
        }
        s.steps = 0;
        s.next_clock = STEPS_PER_CLOCK;
        s.deadline = meter.deadline();
        let outcome = s.run(from, *meter.budget, hand_back);
        if !meter.spend(s.steps) {
            return Err(());
        }
        match outcome {
            Outcome::Exhausted => {
                *meter.budget = 0;
                return Err(());
            }
            Outcome::None => break,
            Outcome::NoneBefore(at) => pos = at,
            // Empty matches are passed over: the next search starts a character further on.
            Outcome::Found(b, e) if e <= b => pos = next_boundary(text, b.max(pos)),
            Outcome::Found(b, e) => {
                out.push(Span { begin: b, end: e });
                pos = e;
            }
        }
    }
    if !meter.clock() {
        return Err(());
    }
    Ok(out)
}

/// Every successive non-overlapping leftmost-first match in `text` (UTF-8, `len` bytes), each
/// search resuming where the previous match ended; empty matches are passed over. Each step of
/// the simulation takes one unit of `*budget`, the DFA's reading its share (see `Meter`), and
/// together at least a unit for `NANOS_PER_STEP` nanoseconds of processor time. Returns 0 with the matches in `*spans` (free with
/// `rodad_regex_spans_free`) and their number in `*count`; -1 when the budget ran out (it is then
/// 0 and nothing is returned); -2 on an internal fault.
#[no_mangle]
pub extern "C" fn rodad_regex_find_all(c: *const Compiled, text: *const u8, len: usize, budget: *mut u64,
                                       spans: *mut *mut Span, count: *mut usize) -> c_int {
    let compiled = unsafe { &*c };
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(text, len) } };
    let mut left = unsafe { *budget };
    let result = catch_unwind(AssertUnwindSafe(|| find_all(compiled, bytes, &mut left)));
    unsafe { *budget = left };
    match result {
        Ok(Ok(found)) => {
            let boxed = found.into_boxed_slice();
            unsafe {
                *count = boxed.len();
                *spans = Box::into_raw(boxed) as *mut Span;
            }
            0
        }
        Ok(Err(())) => -1,
        Err(_) => -2,
    }
}

/// The dialect's own `Regex`, compiled with its defaults, for the bench to time its `find_iter`
/// beside the catalogue's matcher; null when `pattern` (UTF-8) does not compile.
#[no_mangle]
pub extern "C" fn rodad_regex_reference_new(pattern: *const u8, len: usize) -> *mut regex::Regex {
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(pattern, len) } };
    let built = catch_unwind(|| regex::Regex::new(std::str::from_utf8(bytes).ok()?).ok());
    match built {
        Ok(Some(re)) => Box::into_raw(Box::new(re)),
        _ => std::ptr::null_mut(),
    }
}

/// The number of matches of `find_iter` over `text`, with no bound on its work; -1 when the text
/// is not UTF-8.
#[no_mangle]
pub extern "C" fn rodad_regex_reference_count(re: *const regex::Regex, text: *const u8, len: usize) -> isize {
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(text, len) } };
    match std::str::from_utf8(bytes) {
        Ok(t) => unsafe { (*re).find_iter(t).count() as isize },
        Err(_) => -1,
    }
}

#[no_mangle]
pub extern "C" fn rodad_regex_reference_free(re: *mut regex::Regex) {
    if !re.is_null() {
        drop(unsafe { Box::from_raw(re) });
    }
}

/// About how much memory the compiled program holds, in bytes.
#[no_mangle]
pub extern "C" fn rodad_regex_program_bytes(c: *const Compiled) -> usize {
    unsafe { (*c).prog.approximate_size() }
}

#[no_mangle]
pub extern "C" fn rodad_regex_spans_free(spans: *mut Span, count: usize) {
    if !spans.is_null() {
        drop(unsafe { Box::from_raw(std::ptr::slice_from_raw_parts_mut(spans, count)) });
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    // The crate's own searches, with empty matches passed over as the scan does: by default those
    // of its automatic choice of engines, or only those of its own thread simulation.
    fn reference(pattern: &str, text: &str) -> Vec<(usize, usize)> {
        searched(&regex::Regex::new(pattern).unwrap(), text)
    }

    fn searched(re: &regex::Regex, text: &str) -> Vec<(usize, usize)> {
        let mut out = vec![];
        let mut pos = 0;
        while pos <= text.len() {
            match re.find_at(text, pos) {
                None => break,
                Some(m) if m.end() <= m.start() => pos = next_boundary(text.as_bytes(), m.start().max(pos)),
                Some(m) => {
                    out.push((m.start(), m.end()));
                    pos = m.end();
                }
            }
        }
        out
    }

    fn ours(pattern: &str, text: &str) -> Vec<(usize, usize)> {
        ours_with(&compile(pattern).unwrap(), text)
    }

    fn ours_with(c: &Compiled, text: &str) -> Vec<(usize, usize)> {
        let mut budget = u64::MAX;
        find_all(c, text.as_bytes(), &mut budget).unwrap().iter().map(|s| (s.begin, s.end)).collect()
    }

    #[test]
    fn matches_what_the_crate_matches() {
        let patterns = [
            "key-[--0-9a-z]{8}", "(?x) pin: [ ^ \\s ]{4}", "[[\\w\\W]--\\s]+", "[[a\\W]]", "[[x[^a]]]",
            "(?i)\\p{ASCII}+", "(?i)\\p{Greek}+", "\\p{Han}+", "(?:a|)*?b", "(a*?)*?c", "a*?", "(?:ab|a)*?$",
            "\\bK[0-9]{6}\\b|5678", "sk-[a-z]{8}", "[a-z]{4}-[0-9]{7}", "(?:a+)+b|a+", "[a-z]*z|a", "\\b\\w+\\b",
            "(?m)^\\w+$", "(?s).+", "(?U)a+", "a|ab", "(a|b)*c", "x*", "\\B", "(?-u:\\b)\\w+", "^a", "a$",
            "(?i)k+", "[^\\n]+", "\\p{Assigned}+", "(?x)\\x{ 41 }", "\u{e9}+|e\u{301}",
            "(?i)stra\u{df}e", "[\u{1F600}-\u{1F64F}]+x?", "\\d+(?:\\.\\d+)?", "(?:x|xy|xyz)+?z",
        ];
        let texts = [
            "key---0a-b-z9 key-12345678 pin: ab\tc pin: abcd",
            "pass word\tmore\u{a0}x [a]xb!",
            "\u{17f}\u{212a}k \u{3bc}\u{b5}\u{3b1} \u{4e00}\u{3005}\u{30fc}\u{3042}",
            "aab ab b aaab acaac c",
            "K123456 xK12345678 sk-abcdefgh-1234567",
            "aaaa aab aaaaz a",
            "word \u{e9}t\u{e9} cafe\u{301}\nline\nAAAA",
            "STRASSE stra\u{df}e Stra\u{1e9e}e \u{1F600}\u{1F601}x 3.14 1.",
            "xyzxyzz xyz xxz",
            "",
        ];
        for p in patterns.iter() {
            for t in texts.iter() {
                assert_eq!(ours(p, t), reference(p, t), "pattern {:?} text {:?}", p, t);
            }
        }
    }

    // Small expressions and texts drawn at random from the forms that exercise priority, empty
    // iterations, assertions and Unicode classes.
    struct Draw(u64);
    impl Draw {
        fn below(&mut self, n: usize) -> usize {
            self.0 = self.0.wrapping_mul(6364136223846793005).wrapping_add(1442695040888963407);
            ((self.0 >> 33) as usize) % n
        }
        fn expr(&mut self, depth: usize) -> String {
            const ATOMS: [&str; 14] = ["a", "b", "\\w", "\\d", "\\s", ".", "[a-c]", "[^a]", "\\b", "\\B", "^", "$",
                                       "\u{e9}", "(?i)A"];
            const REPS: [&str; 8] = ["*", "+", "?", "*?", "+?", "??", "{1,2}", "{0,2}?"];
            let base = if depth > 0 && self.below(3) == 0 {
                let (l, r) = (self.expr(depth - 1), self.expr(depth - 1));
                match self.below(3) {
                    0 => format!("(?:{}|{})", l, r),
                    1 => format!("(?:{}{})", l, r),
                    _ => format!("(?:{}|)", l),
                }
            } else {
                ATOMS[self.below(ATOMS.len())].to_string()
            };
            if self.below(2) == 0 { format!("{}{}", base, REPS[self.below(REPS.len())]) } else { base }
        }
        fn text(&mut self) -> String {
            const CHARS: [char; 8] = ['a', 'b', 'c', ' ', '1', '\n', '\u{e9}', '\u{3b1}'];
            (0..self.below(12)).map(|_| CHARS[self.below(CHARS.len())]).collect()
        }
    }

    // Compared with the crate's own thread simulation: its automatic choice of engines answers
    // otherwise for some of these (an empty-width assertion inside an empty iteration, a word
    // boundary where a search resumes after a multi-byte character), each engine of the crate
    // against another.
    #[test]
    fn random_expressions_match_what_the_crate_matches() {
        let mut d = Draw(7);
        for _ in 0..2000 {
            let p = format!("{}{}", d.expr(3), d.expr(2));
            let nfa = match regex::internal::ExecBuilder::new(&p).nfa().build() {
                Ok(exec) => exec.into_regex(),
                Err(_) => continue,
            };
            let c = compile(&p).unwrap();
            for _ in 0..4 {
                let t = d.text();
                assert_eq!(ours_with(&c, &t), searched(&nfa, &t), "pattern {:?} text {:?}", p, t);
            }
            // A text long enough for the DFA to skip runs of it.
            let t: String = (0..6).map(|_| d.text()).collect::<Vec<_>>().join("zz  zz");
            assert_eq!(ours_with(&c, &t), searched(&nfa, &t), "pattern {:?} text {:?}", p, t);
        }
    }

    // Where a search resumes, `\\b`, `\\B` and `(?m)^` read the text before it, as they do for the
    // crate's own thread simulation.
    #[test]
    fn assertions_read_the_text_before_a_resumed_search() {
        for (p, t) in [
            ("\\bab", "abab ab"), ("\\Bab", "abab ab"), ("(?m)^ab", "abab\nab"), ("\\b\\w{2}", "\u{e9}ab ab"),
            ("(?-u:\\b)ab", "\u{e9}abab ab"), ("\\bk[0-9]{2}|z", "k12k34 zk56"),
        ] {
            let nfa = regex::internal::ExecBuilder::new(p).nfa().build().unwrap().into_regex();
            assert_eq!(ours(p, t), searched(&nfa, t), "pattern {:?} text {:?}", p, t);
        }
    }

    // Matches that cross the windows the DFA reads, and runs of text longer than a window with no
    // match in them.
    #[test]
    fn matches_across_the_windows_of_the_dfa() {
        let long = "w".repeat(DFA_WINDOW_MAX - 3);
        let texts = [
            format!("{}@x.io k=abc {} ab{}c", long, long, "ab".repeat(DFA_WINDOW_MAX)),
            format!("x {} y@z.de{}k=abc", "a".repeat(3 * DFA_WINDOW_MAX + 1), "\u{e9}".repeat(DFA_WINDOW_MAX)),
        ];
        for p in ["\\b[\\w.+-]+@[\\w-]+\\.[\\w.]+\\b", "k=[a-z]{3}", "(?:ab)+c", "a{100}y|\\by", "\u{e9}k"] {
            let nfa = regex::internal::ExecBuilder::new(p).nfa().build().unwrap().into_regex();
            for t in texts.iter() {
                assert_eq!(ours(p, t), searched(&nfa, t), "pattern {:?}", p);
            }
        }
    }

    // Every match of a pattern begins with a match of its lead no longer than the lead's bound.
    #[test]
    fn the_lead_holds_the_start_of_every_match() {
        for p in ["ab+c|b", "(?i)password\\s*[:=]\\s*\\S+", "\\b[\\w.+-]+@[\\w-]+\\.[\\w.]+\\b", "x(?:ab)*y|xa",
                  "(?:a|bc+)d", "a{2,}b", "\\s*k"] {
            let hir = TranslatorBuilder::new().build().translate(p, &ast::parse::Parser::new().parse(p).unwrap()).unwrap();
            let (lead, _) = lead(&relaxed(&hir));
            let bound = longest(&lead).unwrap();
            let lead = regex::Regex::new(&format!("^(?:{})", lead)).unwrap();
            let re = regex::Regex::new(p).unwrap();
            for t in ["abbbc", "password : hunter2", "x a.b@c.de", "xababy", "bcccd", "aaab", "  k"] {
                for m in re.find_iter(t) {
                    let end = lead.shortest_match(&t[m.start()..]).expect("a lead match");
                    assert!(end <= bound, "pattern {:?} text {:?}", p, t);
                }
            }
        }
    }

    #[test]
    fn a_byte_class_outside_ascii_is_refused() {
        for p in ["(?-u:\\W)", "k=(?-u:\\S)+", "(?-u:\\D)"] {
            assert!(compile(p).err().unwrap().contains("can match part of a character"), "{}", p);
        }
        assert_eq!(ours("(?-u:\\w)+", "ab\u{e9}"), vec![(0, 2)]);
    }

    #[test]
    fn a_property_compared_with_not_equal_is_negated() {
        for (p, t, want) in [
            ("\\p{sc!=Greek}+", "\u{3b1}\u{3b2}c d\u{3b3}", vec![(4, 7)]),
            ("[\\p{gc!=L}x]+", "ab1 xc", vec![(2, 5)]),
            ("\\P{sc!=Greek}+", "c\u{3b1}", vec![(1, 3)]),
        ] {
            assert_eq!(ours(p, t), want, "{}", p);
        }
    }

    #[test]
    fn refuses_what_the_crate_refuses() {
        for p in ["[a&&b]", "(?-u:.)", "\\p{L&}", "\\p{Xan}", "(?<=a)b", "(a)\\1", "a{", "(a"].iter() {
            assert!(regex::Regex::new(p).is_err(), "{}", p);
            assert!(compile(p).is_err(), "{}", p);
        }
    }

    // Where the DFA's cache of states overflows, the DFA falls back on a search of its own that costs
    // up to the program's size a byte, as the simulation does here for `[ab]*…`: a search is charged
    // at least the processor time it took, in however few calls into the DFA.
    #[test]
    fn a_search_is_charged_at_least_its_processor_time() {
        let mut d = Draw(3);
        let text: String = (0..1 << 18).map(|_| if d.below(2) == 0 { 'a' } else { 'b' }).collect();
        for p in ["a[ab]{60}c", "[ab]*a[ab]{60}c"] {
            let c = compile(p).unwrap();
            let mut budget = u64::MAX;
            let started = thread_nanos();
            assert!(find_all(&c, text.as_bytes(), &mut budget).unwrap().is_empty());
            let spent = thread_nanos() - started;
            assert!(u64::MAX - budget >= spent / NANOS_PER_STEP * 9 / 10, "{}", p);
            // With less, it stops once the time is spent, not at the end of the text.
            let mut budget = (u64::MAX - budget) / 8;
            let started = thread_nanos();
            assert!(find_all(&c, text.as_bytes(), &mut budget).is_err());
            assert!(thread_nanos() - started < spent / 2, "{}", p);
        }
    }

    #[test]
    fn a_search_stops_at_its_budget() {
        // The DFA's reading counts too.
        let c = compile("sk-[a-z]{8}").unwrap();
        let text = "x".repeat(100_000);
        let mut budget = 20_000;
        assert!(find_all(&c, text.as_bytes(), &mut budget).is_err());
        let mut budget = 40_000;
        assert!(find_all(&c, text.as_bytes(), &mut budget).is_ok());
        let c = compile("[a-z]*z|a").unwrap();
        let text = "a".repeat(20_000);
        let mut budget = 1_000_000;
        assert!(find_all(&c, text.as_bytes(), &mut budget).is_err());
        assert_eq!(budget, 0);
    }
}
