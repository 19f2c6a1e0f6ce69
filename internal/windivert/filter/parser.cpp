// Recursive-descent parser of the filter language and the flattening of its tree into the
// test list that Program::Eval walks.
//
//   expr    := or ['?' expr ':' expr]
//   or      := and (('or' | '||') and)*
//   and     := unary (('and' | '&&') unary)*
//   unary   := ('not' | '!') unary | '(' expr ')' | test
//   test    := value [cmp value]          one side a field, or both constants
#include "internal/windivert/filter/fields.h"
#include "internal/windivert/filter/lexer.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace vb::windivert::filter {

namespace {

enum class NodeKind : uint8_t { True, False, Test, Not, And, Or, Cond };

// Children are indexes into Parser::nodes rather than pointers, so they survive the vector's
// reallocation.
struct Node {
  NodeKind kind = NodeKind::True;
  Test test;                  // NodeKind::Test
  std::vector<int> children;  // Not: 1, And/Or: 2+, Cond: 3
};

struct Fail {
  CompileError err;
};

// When isField is set, `field` counts; otherwise `literal` and `value` do. `true` and `false` are
// stored as the Numbers 1 and 0.
struct Operand {
  bool isField = false;
  FieldInfo field{};
  Tok literal = Tok::Number;  // Number, IPv4, IPv6
  U128 value;
  uint32_t pos = 0;
};

// Mirrors the operator for swapped sides, it does not negate it: `1000 < udp.SrcPort` becomes
// udp.SrcPort > 1000. Eq and Ne are symmetric and stay.
Op flip(Op op) {
  switch (op) {
    case Op::Lt:
      return Op::Gt;
    case Op::Le:
      return Op::Ge;
    case Op::Gt:
      return Op::Lt;
    case Op::Ge:
      return Op::Le;
    default:
      return op;
  }
}

bool compare(const U128& x, Op op, const U128& y) {
  switch (op) {
    case Op::Eq:
      return x == y;
    case Op::Ne:
      return x != y;
    case Op::Lt:
      return x < y;
    case Op::Le:
      return x <= y;
    case Op::Gt:
      return x > y;
    case Op::Ge:
      return x >= y;
  }
  return false;
}

std::optional<Op> cmpOf(Tok k) {
  switch (k) {
    case Tok::Eq:
      return Op::Eq;
    case Tok::Ne:
      return Op::Ne;
    case Tok::Lt:
      return Op::Lt;
    case Tok::Le:
      return Op::Le;
    case Tok::Gt:
      return Op::Gt;
    case Tok::Ge:
      return Op::Ge;
    default:
      return std::nullopt;
  }
}

// Errors travel through failed_: the first one is kept in err_, and methods return -1 from then on
// or a node index that must not be used. Callers therefore check failed_ before they trust an
// index or the current token.
class Parser {
 public:
  // Reads the first token, as every method expects tok_ to hold the next unconsumed one. A lexical
  // error found here is already recorded when Run starts.
  explicit Parser(std::string_view text) : text_(text), lex_(text) { advance(); }

  tl::expected<int, CompileError> Run() {
    if (tok_.kind == Tok::End) return fail(tok_.pos, "пустой фильтр");
    int root = expr(0);
    // Must precede the end check: for `udp # 1` the current token is Bad, and the next line would
    // replace "invalid character" with "expected end of filter".
    if (failed_) return tl::unexpected(err_);
    if (tok_.kind != Tok::End) return fail(tok_.pos, "ожидался конец фильтра");
    return root;
  }

  std::vector<Node> nodes;

 private:
  tl::unexpected<CompileError> fail(uint32_t pos, std::string msg) {
    return tl::unexpected(CompileError{std::move(msg), pos});
  }
  int error(uint32_t pos, std::string msg) {
    if (!failed_) {
      failed_ = true;
      err_ = {std::move(msg), pos};
    }
    return -1;
  }
  void advance() {
    tok_ = lex_.Next();
    if (tok_.kind == Tok::Bad) error(tok_.pos, tok_.error);
  }
  int add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size() - 1);
  }

  // Depth grows by one per parenthesis, `not` and conditional arm, which bounds the recursion. The
  // last arm is a full expr, so `a ? b : c ? d : e` groups as a ? b : (c ? d : e).
  int expr(int depth) {
    if (depth > kMaxDepth) return error(tok_.pos, "слишком глубокая вложенность");
    int c = orExpr(depth);
    if (failed_ || tok_.kind != Tok::Question) return c;
    advance();
    int a = expr(depth + 1);
    if (failed_) return -1;
    if (tok_.kind != Tok::Colon) return error(tok_.pos, "ожидалось «:»");
    advance();
    int b = expr(depth + 1);
    if (failed_) return -1;
    Node n;
    n.kind = NodeKind::Cond;
    n.children = {c, a, b};
    return add(std::move(n));
  }

  // A chain becomes one flat node built by a loop, so `a or b or c` has three children and uses no
  // extra depth. A single operand is returned unwrapped.
  int orExpr(int depth) {
    int first = andExpr(depth);
    if (failed_ || tok_.kind != Tok::Or) return first;
    Node n;
    n.kind = NodeKind::Or;
    n.children.push_back(first);
    while (!failed_ && tok_.kind == Tok::Or) {
      advance();
      n.children.push_back(andExpr(depth));
    }
    if (failed_) return -1;
    return add(std::move(n));
  }

  // Sits below orExpr, so `and` binds tighter: `a or b and c` is a or (b and c). The flat node
  // also lets requiredProtocol see all terms of an unparenthesised chain.
  int andExpr(int depth) {
    int first = unary(depth);
    if (failed_ || tok_.kind != Tok::And) return first;
    Node n;
    n.kind = NodeKind::And;
    n.children.push_back(first);
    while (!failed_ && tok_.kind == Tok::And) {
      advance();
      n.children.push_back(unary(depth));
    }
    if (failed_) return -1;
    return add(std::move(n));
  }

  int unary(int depth) {
    if (failed_) return -1;
    // Needed besides the check in expr, because a run of `not not not ...` recurses here without
    // passing through expr.
    if (depth > kMaxDepth) return error(tok_.pos, "слишком глубокая вложенность");
    if (tok_.kind == Tok::Not) {
      advance();
      // The operand includes any comparison, so `not tcp.DstPort == 443` negates the whole test,
      // not the field.
      int c = unary(depth + 1);
      if (failed_) return -1;
      Node n;
      n.kind = NodeKind::Not;
      n.children = {c};
      return add(std::move(n));
    }
    if (tok_.kind == Tok::LParen) {
      advance();
      int e = expr(depth + 1);
      if (failed_) return -1;
      if (tok_.kind != Tok::RParen) return error(tok_.pos, "ожидалась «)»");
      advance();
      // Parentheses leave no node: `((udp))` yields the index of the udp test itself.
      return e;
    }
    return test();
  }

  // Values are copied out before advance overwrites tok_. That advance can itself fail on the
  // following token, in which case an operand is still returned but failed_ is set.
  std::optional<Operand> operand() {
    if (failed_) return std::nullopt;
    Operand o;
    o.pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::Number:
      case Tok::IPv4:
      case Tok::IPv6:
        o.literal = tok_.kind;
        o.value = tok_.value;
        advance();
        return o;
      case Tok::Word: {
        std::string_view w = tok_.text;
        if (auto f = LookupField(w)) {
          o.isField = true;
          o.field = *f;
        } else if (EqualFold(w, "true")) {
          o.value = {0, 1};
        } else if (EqualFold(w, "false")) {
          o.value = {0, 0};
        } else {
          error(tok_.pos, fmt::format("неизвестное поле «{}»", w));
          return std::nullopt;
        }
        advance();
        return o;
      }
      case Tok::End:
        error(tok_.pos, "неожиданный конец фильтра");
        return std::nullopt;
      default:
        error(tok_.pos, "ожидалось поле или значение");
        return std::nullopt;
    }
  }

  // Brings a literal to the representation of the field it is compared with.
  bool fit(const FieldInfo& f, Operand& lit) {
    if (lit.literal == Tok::IPv6 && f.kind != FieldKind::Addr6) {
      // An IPv4-mapped IPv6 literal names an IPv4 address; any other cannot match.
      if (lit.value.hi == 0 && (lit.value.lo >> 32) == 0xFFFF && f.kind == FieldKind::Addr4) {
        lit.value = {0, lit.value.lo & 0xFFFFFFFFu};
        return true;
      }
      error(lit.pos, "адрес IPv6 нельзя сравнивать с этим полем");
      return false;
    }
    if (lit.literal == Tok::IPv4 && f.kind == FieldKind::Addr6) {
      lit.value = {0, 0xFFFF00000000ull | lit.value.lo};
    }
    return true;
  }

  int constant(bool v) {
    Node n;
    n.kind = v ? NodeKind::True : NodeKind::False;
    return add(std::move(n));
  }

  // Gives a constant node when no field is involved and a Test node otherwise, with the field on
  // the left and the literal fitted to it.
  int test() {
    auto lhs = operand();
    if (!lhs) return -1;
    auto op = cmpOf(tok_.kind);
    if (!op) {
      // A lone constant follows the rule for lone fields: nonzero is true, so `5` matches
      // everything and `0` nothing.
      if (!lhs->isField) return constant(lhs->value != U128{});
      Node n;
      n.kind = NodeKind::Test;
      n.test.field = static_cast<uint16_t>(lhs->field.field);
      n.test.op = Op::Ne;
      n.test.value = {};
      return add(std::move(n));
    }
    advance();
    auto rhs = operand();
    if (!rhs) return -1;
    if (lhs->isField && rhs->isField) return error(rhs->pos, "нельзя сравнивать два поля");
    // Folded at compile time on the plain 128-bit values; the kinds of the two literals are not
    // compared.
    if (!lhs->isField && !rhs->isField) return constant(compare(lhs->value, *op, rhs->value));
    Op o = *op;
    Operand field = *lhs, lit = *rhs;
    if (!lhs->isField) {
      std::swap(field, lit);
      o = flip(o);
    }
    if (!fit(field.field, lit)) return -1;
    Node n;
    n.kind = NodeKind::Test;
    n.test.field = static_cast<uint16_t>(field.field.field);
    n.test.op = o;
    n.test.value = lit.value;
    return add(std::move(n));
  }

  std::string_view text_;
  Lexer lex_;
  Token tok_;
  bool failed_ = false;
  CompileError err_;
};

// Emits the tests of node `id` so that a match continues at `t` and a miss at `f`; returns
// where evaluation of this node starts. Children are emitted before the tests that jump to
// them, so every jump goes to a lower index.
class Emitter {
 public:
  // Keeps a reference, so the parser that owns the nodes must outlive the emitter.
  explicit Emitter(const std::vector<Node>& nodes) : nodes_(nodes) {}
  std::vector<Test> tests;
  bool overflow = false;

  // For `udp and tcp`, tcp is emitted first as test 0 (accept, reject), then udp as test 1 (go to
  // 0, reject), and the result is 1. Each node is visited once, so there are never more tests than
  // Test nodes.
  int32_t emit(int id, int32_t t, int32_t f) {
    const Node& n = nodes_[static_cast<size_t>(id)];
    switch (n.kind) {
      case NodeKind::True:
        // Constants emit no test and just pass on a target, so the filter `true` has an empty list
        // and entry kAccept.
        return t;
      case NodeKind::False:
        return f;
      case NodeKind::Test: {
        if (tests.size() >= kMaxTests) {
          // The walk goes on with a meaningless target; Compile discards the list once it sees the
          // flag.
          overflow = true;
          return f;
        }
        Test x = n.test;
        x.onTrue = t;
        x.onFalse = f;
        tests.push_back(x);
        return static_cast<int32_t>(tests.size() - 1);
      }
      case NodeKind::Not:
        // Negation costs no test, it swaps the exits. A missing field, which fails its test,
        // therefore makes `not` succeed.
        return emit(n.children[0], f, t);
      case NodeKind::And: {
        int32_t e = t;
        // Runs from last to first because each term, on a match, jumps to the start of the one
        // after it; a miss leaves for `f` at once.
        for (size_t i = n.children.size(); i-- > 0;) e = emit(n.children[i], e, f);
        return e;
      }
      case NodeKind::Or: {
        int32_t e = f;
        // Mirror image of And: a match leaves for `t`, a miss tries the following term.
        for (size_t i = n.children.size(); i-- > 0;) e = emit(n.children[i], t, e);
        return e;
      }
      case NodeKind::Cond: {
        // Both arms come before the condition, whose exits are their start indexes; they share `t`
        // and `f`, so nothing after the conditional is duplicated.
        int32_t a = emit(n.children[1], t, f);
        int32_t b = emit(n.children[2], t, f);
        return emit(n.children[0], a, b);
      }
    }
    return f;
  }

 private:
  const std::vector<Node>& nodes_;
};

// A protocol the whole filter demands: one of the terms of a top-level "and" (or the filter
// itself) is `udp`, `tcp`, `icmp` or `ip.Protocol == N`. Anything cleverer is left to the
// evaluator; a miss here only costs speed.
uint8_t requiredProtocol(const std::vector<Node>& nodes, int root) {
  std::vector<int> terms = {root};
  if (nodes[static_cast<size_t>(root)].kind == NodeKind::And) {
    terms = nodes[static_cast<size_t>(root)].children;
  }
  for (int id : terms) {
    const Node& n = nodes[static_cast<size_t>(id)];
    if (n.kind != NodeKind::Test) continue;
    auto f = static_cast<Field>(n.test.field);
    // This is the form a bare `udp` compiles to. `udp == 1` is not recognised and yields 0.
    bool nonzero = n.test.op == Op::Ne && n.test.value == U128{};
    if (nonzero && f == Field::UDP) return 17;
    if (nonzero && f == Field::TCP) return 6;
    if (nonzero && f == Field::ICMP) return 1;
    // Zero is excluded because it means "no protocol pinned", and values above 255 because the
    // cast would truncate them: 300 would turn into 44.
    if (f == Field::IPProtocol && n.test.op == Op::Eq && n.test.value.hi == 0 &&
        n.test.value.lo > 0 && n.test.value.lo < 256) {
      return static_cast<uint8_t>(n.test.value.lo);
    }
  }
  return 0;
}

}  // namespace

// Layer and length are checked before a byte is lexed. Then the text is parsed into nodes,
// flattened into tests and searched for a required protocol; `p` stays alive throughout, as the
// later steps read its nodes.
tl::expected<Program, CompileError> Compile(std::string_view text, uint32_t layer) {
  if (layer != LayerNetwork) {
    return tl::unexpected(CompileError{fmt::format("уровень {} не поддерживается", layer), 0});
  }
  if (text.size() > kMaxFilterLen) {
    return tl::unexpected(
        CompileError{"фильтр слишком длинный", static_cast<uint32_t>(kMaxFilterLen)});
  }
  Parser p(text);
  auto root = p.Run();
  if (!root) return tl::unexpected(root.error());
  Emitter e(p.nodes);
  // Can be kAccept or kReject itself when the filter folds to a constant.
  int32_t entry = e.emit(*root, kAccept, kReject);
  if (e.overflow) {
    return tl::unexpected(CompileError{"слишком много проверок в фильтре", 0});
  }
  Program prog;
  prog.tests_ = std::move(e.tests);
  prog.entry_ = entry;
  prog.required_proto_ = requiredProtocol(p.nodes, *root);
  return prog;
}

}  // namespace vb::windivert::filter
