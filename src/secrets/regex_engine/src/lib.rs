//! The catalogue's expression engine behind a C interface: expressions are read and compiled by
//! the dialect's own parser and compiler, and matched by a finite-automaton simulation of the
//! compiled program that counts its steps, so that the caller can bound the work of a whole scan.
//!
//! The simulation follows every thread of the program in lock step over the text, so a search
//! costs at most the program's size per character, whatever the expression; leftmost-first
//! priority is the order in which threads are added.

use std::ffi::CString;
use std::os::raw::{c_char, c_int};
use std::panic::{catch_unwind, AssertUnwindSafe};

use regex::internal::{CharInput, Compiler, Input, InputAt, Inst, LiteralSearcher, Program};
use regex_syntax::ast::{self, Ast, ErrorKind as AstKind};
use regex_syntax::hir::literal::Literals;
use regex_syntax::hir::ErrorKind as HirKind;
use regex_syntax::hir::Hir;
use regex_syntax::hir::translate::TranslatorBuilder;

const NEST_LIMIT: u32 = 250;
const PROGRAM_LIMIT: usize = 10 * 1024 * 1024;

pub struct Compiled {
    prog: Program,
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
                HirKind::UnicodeNotAllowed => "Unicode not allowed here",
                HirKind::InvalidUtf8 => "pattern can match invalid UTF-8",
                HirKind::UnicodePropertyNotFound | HirKind::UnicodePropertyValueNotFound => {
                    "unknown property after \\P or \\p"
                }
                HirKind::UnicodePerlClassNotFound => "Unicode class not available",
                HirKind::UnicodeCaseUnavailable => "Unicode case folding not available",
                HirKind::EmptyClassNotAllowed => "empty character class",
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
    Ok(Compiled { prog })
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
}

struct Search<'a, I: Input> {
    prog: &'a Program,
    input: I,
    stack: Vec<usize>,
    steps: u64,
    clist: Threads,
    nlist: Threads,
}

impl<'a, I: Input> Search<'a, I> {
    // Follows the empty transitions from `ip`, in priority order, adding every thread that waits
    // on a character (or is a match) to `list`.
    fn add(&mut self, list: &mut Threads, ip: usize, start: usize, at: InputAt) {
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

    fn run(&mut self, start: usize, budget: u64) -> Outcome {
        let mut clist = std::mem::replace(&mut self.clist, Threads::new(0));
        let mut nlist = std::mem::replace(&mut self.nlist, Threads::new(0));
        clist.clear();
        nlist.clear();
        let end = self.input.len();
        let mut at = self.input.at(start);
        let mut found: Option<(usize, usize)> = None;
        loop {
            if self.steps > budget {
                self.clist = clist;
                self.nlist = nlist;
                return Outcome::Exhausted;
            }
            if clist.len == 0 {
                if found.is_some() || (!at.is_start() && self.prog.is_anchored_start) {
                    break;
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

fn find_all(prog: &Program, text: &[u8], budget: &mut u64) -> Result<Vec<Span>, ()> {
    let n = prog.insts.len();
    // Setting up the thread lists costs in proportion to the program.
    if (n as u64) > *budget {
        *budget = 0;
        return Err(());
    }
    *budget -= n as u64;
    let mut s = Search {
        prog,
        input: CharInput::new(text),
        stack: vec![],
        steps: 0,
        clist: Threads::new(n),
        nlist: Threads::new(n),
    };
    let mut out = vec![];
    let mut pos = 0;
    while pos <= text.len() {
        s.steps = 0;
        let outcome = s.run(pos, *budget);
        if s.steps > *budget {
            *budget = 0;
            return Err(());
        }
        *budget -= s.steps;
        match outcome {
            Outcome::Exhausted => {
                *budget = 0;
                return Err(());
            }
            Outcome::None => break,
            // Empty matches are passed over: the next search starts a character further on.
            Outcome::Found(b, e) if e <= b => pos = next_boundary(text, b.max(pos)),
            Outcome::Found(b, e) => {
                out.push(Span { begin: b, end: e });
                pos = e;
            }
        }
    }
    Ok(out)
}

/// Every successive non-overlapping leftmost-first match in `text` (UTF-8, `len` bytes), each
/// search resuming where the previous match ended; empty matches are passed over. Each step of
/// the simulation takes one unit of `*budget`. Returns 0 with the matches in `*spans` (free with
/// `rodad_regex_spans_free`) and their number in `*count`; -1 when the budget ran out (it is then
/// 0 and nothing is returned); -2 on an internal fault.
#[no_mangle]
pub extern "C" fn rodad_regex_find_all(c: *const Compiled, text: *const u8, len: usize, budget: *mut u64,
                                       spans: *mut *mut Span, count: *mut usize) -> c_int {
    let prog = unsafe { &(*c).prog };
    let bytes = if len == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(text, len) } };
    let mut left = unsafe { *budget };
    let result = catch_unwind(AssertUnwindSafe(|| find_all(prog, bytes, &mut left)));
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
        find_all(&c.prog, text.as_bytes(), &mut budget).unwrap().iter().map(|s| (s.begin, s.end)).collect()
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
        }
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

    #[test]
    fn a_search_stops_at_its_budget() {
        let c = compile("[a-z]*z|a").unwrap();
        let text = "a".repeat(20_000);
        let mut budget = 1_000_000;
        assert!(find_all(&c.prog, text.as_bytes(), &mut budget).is_err());
        assert_eq!(budget, 0);
    }
}
