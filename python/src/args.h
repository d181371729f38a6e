// The binding layer's conventions: owned references, Python errors carried
// through C++ code, argument binding and conversion with the module's fixed
// messages, result builders, and the entry points that keep C++ exceptions
// from ever reaching the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvale/error.h"

namespace korvale::py {

// An owned reference to a Python object.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown once a Python exception is pending; the entry point then returns NULL.
struct PythonError {};

// Returns the owned result of a C API call, or throws PythonError when it is NULL.
Ref check(PyObject* result);
// Throws PythonError when a C API call returned its failure status.
void check_status(int status);
[[noreturn]] void raise(PyObject* type, const std::string& message);
// ValueError with the error's display text.
[[noreturn]] void raise(const EngineError& error);
// TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_cannot_convert(PyObject* object, std::string_view target);

// Returns the engine's result, or raises its error as raise(const EngineError&) does.
template <class T>
T value_or_raise(std::expected<T, EngineError> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

// Conversions of one value, each throwing PythonError with the module's message.
std::string to_text(PyObject* o);
std::uint64_t to_u64(PyObject* o);
std::uint32_t to_u32(PyObject* o);
double to_f64(PyObject* o);
bool to_bool(PyObject* o);
// Returns the two items of a tuple of exactly two.
std::array<PyObject*, 2> to_two_items(PyObject* o);
std::pair<std::string, std::string> to_text_pair(PyObject* o);
Ref to_dict(PyObject* o);
// Returns the dict's items as texts, read in its iteration order, each key and
// then its value converted; of two keys with the same text (str subclasses that
// compare unequal) the later item wins, as it would in a dict.
std::map<std::string, std::string> to_text_map(const Ref& dict);
// Returns the dict's item under `key`, or a null Ref when the key is absent.
Ref dict_item(const Ref& dict, const char* key);
// Returns an iterator over a sequence that is not a str.
Ref sequence_iterator(PyObject* o);
// Returns the iterator's next item, or a null Ref when it is exhausted.
Ref next_item(const Ref& iterator);
// Converts the items of a sequence that is not a str, each as it is iterated.
template <class F>
auto to_list(PyObject* o, F convert_item) {
  std::vector<std::invoke_result_t<F, PyObject*>> values;
  Ref iterator = sequence_iterator(o);
  while (Ref item = next_item(iterator)) values.push_back(convert_item(item.get()));
  return values;
}

// Result builders: each returns a new reference.
Ref text(std::string_view s);
Ref integer(std::uint64_t n);
Ref number(double x);
Ref boolean(bool b);
Ref none();
Ref pair(Ref first, Ref second);
Ref new_list();
void append(const Ref& list, Ref item);
template <class T, class F>
Ref list_of(const T& values, F convert) {
  Ref list = new_list();
  for (const auto& v : values) append(list, convert(v));
  return list;
}
Ref new_dict();
// The interpreter keeps a key given as a C string for good: only for fixed keys.
void set_item(const Ref& dict, const char* key, Ref value);
void set_item(const Ref& dict, const Ref& key, Ref value);

// Argument kinds: each names the C++ value of one parameter and how to get it.
struct Text {
  using Value = std::string;
  static Value convert(PyObject* o) { return to_text(o); }
};
struct TextList {
  using Value = std::vector<std::string>;
  static Value convert(PyObject* o) { return to_list(o, to_text); }
};
struct TextPairList {
  using Value = std::vector<std::pair<std::string, std::string>>;
  static Value convert(PyObject* o) { return to_list(o, to_text_pair); }
};
struct DictList {
  using Value = std::vector<Ref>;
  static Value convert(PyObject* o) { return to_list(o, to_dict); }
};
struct Dict {
  using Value = Ref;
  static Value convert(PyObject* o) { return to_dict(o); }
};
struct U64 {
  using Value = std::uint64_t;
  static Value convert(PyObject* o) { return to_u64(o); }
};
struct F64 {
  using Value = double;
  static Value convert(PyObject* o) { return to_f64(o); }
};
// A parameter that also takes None, as an absent value.
template <class Kind>
struct Optional {
  using Value = std::optional<typename Kind::Value>;
  static Value convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Kind::convert(o);
  }
};
// A parameter that takes `fallback` when it is omitted (never when given None).
template <class Kind, auto fallback>
struct Default : Kind {
  static constexpr typename Kind::Value omitted = fallback;
};

template <class Kind>
concept HasDefault = requires { Kind::omitted; };

// What argument binding needs to know of a function.
struct Parameters {
  const char* qualname;  // "PyKnowledgeState.apply_assert", or a module function's name
  std::span<const char* const> names;
  std::size_t required;  // the leading parameters without a default
};

// Places the given arguments into `slots`, one per parameter (NULL when omitted),
// or throws PythonError with the count or keyword TypeError.
void bind_arguments(const Parameters& p, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);
void bind_arguments(const Parameters& p, PyObject* args_tuple, PyObject* kwargs, PyObject** slots);

// Prefixes a pending TypeError with "argument '<name>': ".
void prefix_argument_error(const char* name);

template <class Kind>
typename Kind::Value convert_argument(PyObject* slot, const char* name) {
  if constexpr (HasDefault<Kind>) {
    if (slot == nullptr) return Kind::omitted;
  }
  try {
    return Kind::convert(slot);
  } catch (const PythonError&) {
    prefix_argument_error(name);
    throw;
  }
}

// Gives a handler its instance as whatever object type it declares.
struct Self {
  PyObject* object;
  template <class T>
  operator T&() const { return *reinterpret_cast<T*>(object); }
};

template <class Handler, class... Values>
Ref call_handler(Handler handler, PyObject* self, Values&&... values) {
  if constexpr (std::is_invocable_v<Handler, Values...>) {
    return handler(std::forward<Values>(values)...);  // a static method
  } else {
    return handler(Self{self}, std::forward<Values>(values)...);
  }
}

// One method's descriptor: qualified name and parameter names, the kinds
// (types) saying how each argument converts and which take defaults.
template <class... Kinds>
struct Signature {
  const char* qualname;
  std::array<const char*, sizeof...(Kinds)> names;

  static constexpr std::size_t count = sizeof...(Kinds);
  static constexpr std::size_t required = (std::size_t{0} + ... + (HasDefault<Kinds> ? 0 : 1));
  static constexpr std::array<bool, count> defaulted{HasDefault<Kinds>...};
  static_assert(std::is_sorted(defaulted.begin(), defaulted.end()),
                "parameters with defaults come after those without");

  constexpr const char* name() const {
    const char* last = qualname;
    for (const char* c = qualname; *c; ++c) {
      if (*c == '.') last = c + 1;
    }
    return last;
  }
  Parameters parameters() const { return {qualname, names, required}; }

  // Converts the bound arguments in parameter order, then calls the handler.
  template <class Handler>
  Ref call(Handler handler, PyObject* self, const std::array<PyObject*, count>& slots) const {
    return call(handler, self, slots, std::index_sequence_for<Kinds...>{});
  }

 private:
  template <class Handler, std::size_t... I>
  Ref call(Handler handler, PyObject* self, const std::array<PyObject*, count>& slots,
           std::index_sequence<I...>) const {
    // A braced initializer evaluates its elements left to right.
    std::tuple<typename Kinds::Value...> values{convert_argument<Kinds>(slots[I], names[I])...};
    return std::apply(
        [&](auto&... v) { return call_handler(handler, self, std::move(v)...); }, values);
  }
};

// Creates a class from a PyType_Spec: base object, no subclassing, immutable (its
// attributes can be neither set nor deleted), and __module__ "builtins" while the
// type's own name carries no module prefix.
Ref make_class(PyType_Spec& spec);

// Raises PanicException (a BaseException) with the fault's text.
void raise_panic(const char* what);

// Runs the body of an entry point: a PythonError, an engine fault or any other
// C++ exception becomes a pending Python exception and NULL.
template <class Body>
PyObject* guard(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  return nullptr;
}

template <auto Handler, const auto& Sig>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&] {
    std::array<PyObject*, Sig.count> slots{};
    bind_arguments(Sig.parameters(), args, nargs, kwnames, slots.data());
    return Sig.call(Handler, self, slots);
  });
}

template <auto Handler>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&] { return call_handler(Handler, self); });
}

// Method table entries. `doc` starts with the text signature, "name($self, ...)\n--\n\n".
template <auto Handler, const auto& Sig>
PyMethodDef method(const char* doc, int flags = 0) {
  return {Sig.name(), reinterpret_cast<PyCFunction>(
                          reinterpret_cast<void (*)()>(&fastcall_entry<Handler, Sig>)),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

template <auto Handler>
PyMethodDef method(const char* name, const char* doc) {
  return {name, &noargs_entry<Handler>, METH_NOARGS, doc};
}

}  // namespace korvale::py
