// The kernels, written for this benchmark. Each works on static buffers (there is no heap), is
// seeded from the round number through a linear congruential generator, and returns a checksum.
// The mix follows what compute-bound firmware does: pointer chasing and sorting, small fixed-point
// and floating-point matrices, a filter, a text tokenizer, division, and CRCs.
#include "bench/compute/kernels.h"

namespace compute {
namespace {

struct Random {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
  // An integer in [-range, range).
  int32_t centred(int32_t range) {
    return static_cast<int32_t>((next() >> 8) % static_cast<uint32_t>(2 * range)) - range;
  }
  // A float in [-1, 1).
  float unit() { return static_cast<float>(static_cast<int32_t>(next() >> 8) - (1 << 23)) * (1.0f / 8388608.0f); }
};

uint32_t mix(uint32_t sum, uint32_t value) { return (sum ^ value) * 0x9E37'79B1u + (sum >> 15); }

// ---- Linked list: build, reverse, merge sort, range counts --------------------------------------

struct Node {
  Node* next;
  int32_t key;
  uint32_t payload;
};

constexpr uint32_t kListNodes = 96;
Node g_nodes[kListNodes];

Node* build_list(Random& rng) {
  Node* head = nullptr;
  for (uint32_t i = 0; i < kListNodes; ++i) {
    Node& n = g_nodes[(i * 37u) % kListNodes];  // scattered in memory, as a pool hands them out
    n.key = rng.centred(1000);
    n.payload = i;
    n.next = head;
    head = &n;
  }
  return head;
}

Node* reverse(Node* head) {
  Node* done = nullptr;
  while (head) {
    Node* next = head->next;
    head->next = done;
    done = head;
    head = next;
  }
  return done;
}

// Stable merge of two sorted lists by key.
Node* merge(Node* a, Node* b) {
  Node start{nullptr, 0, 0};
  Node* tail = &start;
  while (a && b) {
    Node*& smaller = b->key < a->key ? b : a;
    tail->next = smaller;
    tail = smaller;
    smaller = smaller->next;
  }
  tail->next = a ? a : b;
  return start.next;
}

Node* sort(Node* head) {
  if (!head || !head->next) return head;
  Node* slow = head;
  for (Node* fast = head->next; fast && fast->next; fast = fast->next->next) slow = slow->next;
  Node* second = slow->next;
  slow->next = nullptr;
  return merge(sort(head), sort(second));
}

uint32_t count_between(const Node* head, int32_t low, int32_t high) {
  uint32_t count = 0;
  for (; head; head = head->next) count += (head->key >= low && head->key < high) ? 1u : 0u;
  return count;
}

uint32_t list_kernel(Random& rng) {
  Node* head = reverse(build_list(rng));
  uint32_t sum = 0;
  for (int32_t low = -1000; low < 1000; low += 250) sum = mix(sum, count_between(head, low, low + 250));
  head = sort(head);
  uint32_t position = 0;
  for (const Node* n = head; n; n = n->next) sum = mix(sum, static_cast<uint32_t>(n->key) + n->payload * ++position);
  return sum;
}

// ---- Fixed-point matrices: int16 inputs, int32 products, a saturating scale ---------------------

constexpr uint32_t kMatrix = 10;
int16_t g_a[kMatrix][kMatrix], g_b[kMatrix][kMatrix];
int32_t g_c[kMatrix][kMatrix];

int16_t saturate16(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

uint32_t matrix_kernel(Random& rng) {
  for (uint32_t i = 0; i < kMatrix; ++i)
    for (uint32_t j = 0; j < kMatrix; ++j) {
      g_a[i][j] = static_cast<int16_t>(rng.centred(2000));
      g_b[i][j] = static_cast<int16_t>(rng.centred(2000));
    }
  for (uint32_t i = 0; i < kMatrix; ++i)
    for (uint32_t j = 0; j < kMatrix; ++j) {
      int32_t acc = 0;
      for (uint32_t k = 0; k < kMatrix; ++k) acc += int32_t{g_a[i][k]} * int32_t{g_b[k][j]};
      g_c[i][j] = acc;
    }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kMatrix; ++i)
    for (uint32_t j = 0; j < kMatrix; ++j) {
      g_a[i][j] = saturate16(g_c[i][j] >> 10);  // back to 16 bits for the next product
      sum = mix(sum, static_cast<uint32_t>(g_c[i][j]));
    }
  int32_t trace = 0;
  for (uint32_t i = 0; i < kMatrix; ++i) trace += g_a[i][i] * g_b[kMatrix - 1 - i][i];
  return mix(sum, static_cast<uint32_t>(trace));
}

// ---- Floating point: Gaussian elimination, a FIR filter, Newton's square root -------------------

constexpr uint32_t kSystem = 6;
float g_m[kSystem][kSystem + 1];

float absolute(float v) { return v < 0.0f ? -v : v; }

// Solves m x = rhs (the last column) with partial pivoting; the diagonal is made dominant so the
// system is well conditioned and every board rounds the same way to the same bits.
uint32_t solve_kernel(Random& rng) {
  for (uint32_t i = 0; i < kSystem; ++i) {
    for (uint32_t j = 0; j <= kSystem; ++j) g_m[i][j] = rng.unit();
    g_m[i][i] += 4.0f;
  }
  for (uint32_t col = 0; col < kSystem; ++col) {
    uint32_t pivot = col;
    for (uint32_t r = col + 1; r < kSystem; ++r)
      if (absolute(g_m[r][col]) > absolute(g_m[pivot][col])) pivot = r;
    for (uint32_t j = 0; j <= kSystem; ++j) {
      const float t = g_m[col][j];
      g_m[col][j] = g_m[pivot][j];
      g_m[pivot][j] = t;
    }
    for (uint32_t r = 0; r < kSystem; ++r) {
      if (r == col) continue;
      const float factor = g_m[r][col] / g_m[col][col];
      for (uint32_t j = col; j <= kSystem; ++j) g_m[r][j] -= factor * g_m[col][j];
    }
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kSystem; ++i) {
    const float x = g_m[i][kSystem] / g_m[i][i];
    sum = mix(sum, static_cast<uint32_t>(static_cast<int32_t>(x * 100000.0f)));
  }
  return sum;
}

constexpr uint32_t kTaps = 12, kSamples = 64;
float g_signal[kSamples + kTaps], g_taps[kTaps];

uint32_t filter_kernel(Random& rng) {
  for (float& t : g_taps) t = rng.unit() * 0.25f;
  for (float& s : g_signal) s = rng.unit();
  float energy = 0.0f, peak = 0.0f;
  for (uint32_t n = 0; n < kSamples; ++n) {
    float y = 0.0f;
    for (uint32_t k = 0; k < kTaps; ++k) y += g_taps[k] * g_signal[n + k];
    energy += y * y;
    if (absolute(y) > peak) peak = absolute(y);
  }
  return mix(static_cast<uint32_t>(static_cast<int32_t>(energy * 65536.0f)),
             static_cast<uint32_t>(static_cast<int32_t>(peak * 65536.0f)));
}

float newton_sqrt(float v) {
  float x = v > 1.0f ? v : 1.0f;
  for (int i = 0; i < 12; ++i) x = 0.5f * (x + v / x);
  return x;
}

uint32_t sqrt_kernel(Random& rng) {
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    const float v = (rng.unit() + 1.0f) * 500.0f;
    sum = mix(sum, static_cast<uint32_t>(static_cast<int32_t>(newton_sqrt(v) * 1024.0f)));
  }
  return sum;
}

// ---- Integers: a tokenizer over generated text, division, bit counts -----------------------------

constexpr uint32_t kText = 120;
char g_text[kText + 1];

// Text of numbers (signed, some with a fraction, some malformed) separated by commas.
void write_text(Random& rng) {
  uint32_t at = 0;
  while (at + 8 < kText) {
    const uint32_t r = rng.next() >> 24;
    if (r & 1) g_text[at++] = '-';
    for (uint32_t d = 0; d < 1 + (r >> 1) % 4; ++d) g_text[at++] = static_cast<char>('0' + rng.next() % 10);
    if (r & 0x20) g_text[at++] = '.';
    if (r & 0x40) g_text[at++] = static_cast<char>('0' + rng.next() % 10);
    if ((r & 0x90) == 0x90) g_text[at++] = 'x';  // an invalid token
    g_text[at++] = ',';
  }
  g_text[at] = 0;
}

enum class Token { Start, Sign, Integer, Point, Fraction, Invalid };

// A state machine over the text: counts integers, fractions and invalid tokens and sums the
// integers' values.
uint32_t tokenize(const char* text) {
  uint32_t integers = 0, fractions = 0, invalid = 0;
  int32_t value = 0, total = 0;
  bool negative = false;
  Token state = Token::Start;
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c == ',' || c == 0) {
      if (state == Token::Integer) {
        ++integers;
        total += negative ? -value : value;
      } else if (state == Token::Fraction) {
        ++fractions;
      } else if (state != Token::Start) {
        ++invalid;
      }
      if (c == 0) break;
      state = Token::Start;
      value = 0;
      negative = false;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    switch (state) {
      case Token::Start:
        state = c == '-' ? Token::Sign : digit ? Token::Integer : Token::Invalid;
        negative = c == '-';
        if (digit) value = c - '0';
        break;
      case Token::Sign:
      case Token::Integer:
        if (digit) {
          value = value * 10 + (c - '0');
          state = Token::Integer;
        } else {
          state = c == '.' && state == Token::Integer ? Token::Point : Token::Invalid;
        }
        break;
      case Token::Point:
      case Token::Fraction: state = digit ? Token::Fraction : Token::Invalid; break;
      case Token::Invalid: break;
    }
  }
  return mix(mix(integers, fractions), mix(invalid, static_cast<uint32_t>(total)));
}

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

uint32_t popcount(uint32_t v) {
  uint32_t n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

uint32_t integer_kernel(Random& rng) {
  write_text(rng);
  uint32_t sum = tokenize(g_text);
  for (int i = 0; i < 8; ++i) {
    const uint32_t a = rng.next() >> 12, b = (rng.next() >> 16) + 1;
    sum = mix(sum, gcd(a, b) + popcount(a ^ b) + a / b);
  }
  return sum;
}

// ---- CRC ------------------------------------------------------------------------------------------

uint16_t crc16_ccitt(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint32_t crc_kernel() {
  const auto* bytes = reinterpret_cast<const uint8_t*>(g_c);  // the matrix kernel's products
  const uint32_t crc32 = ~crc32_update(0xFFFF'FFFFu, bytes, sizeof g_c / 4);
  return mix(crc32, crc16_ccitt(reinterpret_cast<const uint8_t*>(g_text), kText / 2));
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
  }
  return crc;
}

uint32_t run_round(uint32_t seed) {
  Random rng{seed * 0x2545'F491u + 1u};
  uint32_t sum = list_kernel(rng);
  sum = mix(sum, matrix_kernel(rng));
  sum = mix(sum, solve_kernel(rng));
  sum = mix(sum, filter_kernel(rng));
  sum = mix(sum, sqrt_kernel(rng));
  sum = mix(sum, integer_kernel(rng));
  return mix(sum, crc_kernel());
}

}  // namespace compute
