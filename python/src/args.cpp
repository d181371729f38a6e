// The binding layer's conventions: argument binding with the fixed count and
// keyword messages, conversions with their fixed messages, result builders.
#include "args.h"

#include <string>

namespace korvale::py {
namespace {

// Returns the pending exception, taken off the interpreter's error indicator.
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the interpreter hands over one normalized exception object with its traceback
  // already attached.
  return Ref(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Older interpreters keep type, value and traceback apart and may leave the value unnormalized.
  // Normalizing first gives a real exception object to attach the traceback to.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref(value);
#endif
}

// Sets the pending exception with the whole message, NUL characters included.
void set_error(PyObject* type, const std::string& message) {
  // The explicit size keeps embedded NUL characters that a C-string call would cut off.
  PyObject* value =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (value == nullptr) return;  // the decoding error is pending instead
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

// Sets the pending exception with a message the interpreter formats, so that
// the texts it quotes need not be encodable as UTF-8.
template <class... Args>
void set_formatted(PyObject* type, const char* format, Args... args) {
  PyObject* message = PyUnicode_FromFormat(format, args...);
  if (message == nullptr) return;  // the formatting error is pending instead
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

// Sets the exception and unwinds to the binding's entry point. If formatting itself fails, the
// formatting error is what gets raised.
template <class... Args>
[[noreturn]] void raise_formatted(PyObject* type, const char* format, Args... args) {
  set_formatted(type, format, args...);
  throw PythonError{};
}

std::string function_name(const Parameters& p) { return std::string(p.qualname) + "()"; }

// 'a', 'a' and 'b', 'a', 'b', and 'c'
std::string english_list(const std::vector<const char*>& names) {
  // Examples: one name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c', since a
  // comma is added only when there are more than two names.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// With required 1, three names and four given, the message reads "f() takes from 1 to 3 positional
// arguments but 4 were given".
[[noreturn]] void raise_too_many(const Parameters& p, std::size_t given) {
  std::size_t most = p.names.size();
  std::string taken = p.required == most
                          ? std::to_string(most)
                          : "from " + std::to_string(p.required) + " to " + std::to_string(most);
  raise(PyExc_TypeError, function_name(p) + " takes " + taken + " positional arguments but " +
                             std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// The shared part of both calling conventions: positional arguments first, then
// each keyword in the order given, then the check for missing parameters.
void bind(const Parameters& p, std::span<PyObject* const> positional,
          std::span<PyObject* const> keyword_names, std::span<PyObject* const> keyword_values,
          PyObject** slots) {
  if (positional.size() > p.names.size()) raise_too_many(p, positional.size());
  // The caller passes slots holding one entry per parameter, all null. A null entry afterwards
  // means the argument was not supplied, and the duplicate and missing checks below rely on this.
  for (std::size_t i = 0; i < positional.size(); ++i) slots[i] = positional[i];
  for (std::size_t k = 0; k < keyword_names.size(); ++k) {
    PyObject* name = keyword_names[k];
    std::size_t i = 0;
    while (i < p.names.size() && PyUnicode_CompareWithASCIIString(name, p.names[i]) != 0) ++i;
    // %U quotes the keyword as given, so a name that cannot be encoded as UTF-8 still appears in
    // the message.
    if (i == p.names.size()) {
      raise_formatted(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                      function_name(p).c_str(), name);
    }
    // A slot already filled, whether by a positional argument or an earlier keyword, makes this a
    // repeated argument.
    if (slots[i] != nullptr) {
      raise(PyExc_TypeError,
            function_name(p) + " got multiple values for argument '" + p.names[i] + "'");
    }
    slots[i] = keyword_values[k];
  }
  std::vector<const char*> missing;
  // Only the first required parameters are checked, so required parameters must come before
  // optional ones in p.names.
  for (std::size_t i = 0; i < p.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(p.names[i]);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, function_name(p) + " missing " + std::to_string(missing.size()) +
                               " required positional " +
                               (missing.size() == 1 ? "argument" : "arguments") + ": " +
                               english_list(missing));
  }
}

}  // namespace

Ref check(PyObject* result) {
  // A null result from the C API means an exception is already pending, so only the C++ unwinding
  // is needed.
  if (result == nullptr) throw PythonError{};
  return Ref(result);
}

// C API calls that return int signal failure with a negative value and a pending exception.
void check_status(int status) {
  if (status < 0) throw PythonError{};
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw PythonError{};
}

// Every engine error reaches Python as ValueError carrying the error's display text.
void raise(const EngineError& error) { raise(PyExc_ValueError, error.display()); }

void raise_cannot_convert(PyObject* object, std::string_view target) {
  Ref type_name =
      check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  // %S uses str() of the qualified name object, so a custom type name is quoted as the interpreter
  // sees it.
  raise_formatted(PyExc_TypeError, "'%S' object cannot be converted to '%s'", type_name.get(),
                  std::string(target).c_str());
}

void prefix_argument_error(const char* name) {
  // Exact identity comparison, so a TypeError subclass or any other error passes through without a
  // prefix.
  if (PyErr_Occurred() != PyExc_TypeError) return;  // exactly TypeError, not a subclass
  Ref error = take_exception();
  // The pending TypeError is replaced by a new one whose text is "argument 'name': " followed by
  // the old message.
  set_formatted(PyExc_TypeError, "argument '%s': %S", name, error.get());
}

// In the vectorcall form the keyword values follow the positional arguments in args, in the order
// of the names in kwnames.
void bind_arguments(const Parameters& p, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  std::size_t nkw = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  std::span<PyObject* const> names;
  // The address of the first item is taken only when the tuple is not empty.
  if (nkw != 0) names = {&PyTuple_GET_ITEM(kwnames, 0), nkw};
  bind(p, {args, static_cast<std::size_t>(nargs)}, names, {args + nargs, nkw}, slots);
}

void bind_arguments(const Parameters& p, PyObject* args_tuple, PyObject* kwargs,
                    PyObject** slots) {
  std::vector<PyObject*> names, values;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // Keyword order is the dict's iteration order, which decides which of two bad keywords is
  // reported first.
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    names.push_back(key);
    values.push_back(value);
  }
  std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args_tuple));
  std::span<PyObject* const> positional;
  if (nargs != 0) positional = {&PyTuple_GET_ITEM(args_tuple, 0), nargs};
  bind(p, positional, names, values, slots);
}

std::string to_text(PyObject* o) {
  // Anything that is not a str or a subclass of str is refused, including bytes.
  if (!PyUnicode_Check(o)) raise_cannot_convert(o, "PyString");
  Py_ssize_t size = 0;
  // The explicit size keeps NUL characters. Conversion fails with a pending error for strings that
  // cannot be encoded as UTF-8.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) throw PythonError{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::uint64_t to_u64(PyObject* o) {
  // Conversion goes through __index__, so floats are refused while integer-like objects are
  // accepted. A negative value raises OverflowError in the unsigned conversion.
  Ref index = check(PyNumber_Index(o));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // A result of all ones is a valid value, so only a pending error marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return value;
}

std::uint32_t to_u32(PyObject* o) {
  Ref index = check(PyNumber_Index(o));
  long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  // Values outside 0 to UINT32_MAX, for example -1 or 4294967296, raise OverflowError with this
  // fixed message.
  if (value < 0 || value > static_cast<long>(UINT32_MAX)) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

double to_f64(PyObject* o) {
  // Integers and objects with __float__ are accepted as well as floats, and -1.0 is a legitimate
  // result.
  double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
  return value;
}

bool to_bool(PyObject* o) {
  // Only True and False are accepted; 0, 1 and other truthy objects are refused.
  if (!PyBool_Check(o)) raise_cannot_convert(o, "PyBool");
  return o == Py_True;
}

std::array<PyObject*, 2> to_two_items(PyObject* o) {
  if (!PyTuple_Check(o)) raise_cannot_convert(o, "PyTuple");
  Py_ssize_t size = PyTuple_GET_SIZE(o);
  // The length check comes after the type check, so a list of two items fails as a type error, not
  // a length error.
  if (size != 2) {
    raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                std::to_string(size));
  }
  return {PyTuple_GET_ITEM(o, 0), PyTuple_GET_ITEM(o, 1)};
}

std::pair<std::string, std::string> to_text_pair(PyObject* o) {
  auto [first, second] = to_two_items(o);
  // The first item is converted before the second, so when both are bad the error names the first.
  std::string term = to_text(first);
  return {std::move(term), to_text(second)};
}

Ref to_dict(PyObject* o) {
  if (!PyDict_Check(o)) raise_cannot_convert(o, "PyDict");
  return Ref::borrow(o);
}

std::map<std::string, std::string> to_text_map(const Ref& dict) {
  // A snapshot of the items, which Python code run by a conversion cannot change.
  Ref items = check(PyDict_Items(dict.get()));
  std::map<std::string, std::string> texts;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    std::string key = to_text(PyTuple_GET_ITEM(item, 0));
    texts.insert_or_assign(std::move(key), to_text(PyTuple_GET_ITEM(item, 1)));
  }
  return texts;
}

Ref dict_item(const Ref& dict, const char* key) {
  Ref name = text(key);
  // An absent key gives an empty Ref with no error, while a failing lookup, such as one on an
  // unhashable key, throws.
  PyObject* item = PyDict_GetItemWithError(dict.get(), name.get());
  if (item == nullptr && PyErr_Occurred()) throw PythonError{};
  return Ref::borrow(item);
}

Ref sequence_iterator(PyObject* o) {
  // A str is a sequence, but it is refused so that text is never split into characters.
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
  return check(PyObject_GetIter(o));
}

Ref next_item(const Ref& iterator) {
  // An empty Ref without a pending error marks the normal end of iteration.
  Ref item(PyIter_Next(iterator.get()));
  if (!item && PyErr_Occurred()) throw PythonError{};
  return item;
}

Ref text(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(std::uint64_t n) { return check(PyLong_FromUnsignedLongLong(n)); }
Ref number(double x) { return check(PyFloat_FromDouble(x)); }
// The singletons are borrowed, so the Ref adds its own reference to them instead of taking one it
// was given.
Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref pair(Ref first, Ref second) {
  Ref t = check(PyTuple_New(2));
  // PyTuple_SET_ITEM steals a reference, so each Ref gives up its own reference with release.
  PyTuple_SET_ITEM(t.get(), 0, first.release());
  PyTuple_SET_ITEM(t.get(), 1, second.release());
  return t;
}

Ref new_list() { return check(PyList_New(0)); }
// PyList_Append adds its own reference, so the item's Ref still drops its reference when it goes
// out of scope.
void append(const Ref& list, Ref item) { check_status(PyList_Append(list.get(), item.get())); }
Ref new_dict() { return check(PyDict_New()); }
void set_item(const Ref& dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}
void set_item(const Ref& dict, const Ref& key, Ref value) {
  check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

Ref make_class(PyType_Spec& spec) {
  // The interpreter takes __module__ from a dotted name, and messages take the
  // type's name, which is therefore set to the part after the dot.
  std::string_view dotted = spec.name;
  // Immutable types reject attribute assignment from Python code.
  spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
  Ref type = check(PyType_FromSpec(&spec));
  // For the dotted name korvale.Concept, tp_name becomes Concept. Without a dot, rfind gives npos,
  // and npos + 1 wraps to 0, so the whole name is used. tp_name points into spec.name, so that
  // storage must live as long as the type.
  reinterpret_cast<PyTypeObject*>(type.get())->tp_name = spec.name + dotted.rfind('.') + 1;
  return type;
}

void raise_panic(const char* what) {
  // Made on first use, for the life of the process; not a module attribute.
  static PyObject* panic_type = nullptr;
  if (panic_type == nullptr) {
    // Deriving from BaseException means a bare except Exception in Python code does not catch it.
    panic_type = PyErr_NewExceptionWithDoc(
        "korvale.PanicException",
        "An internal fault of the engine. The interpreter and every object stay usable.",
        PyExc_BaseException, nullptr);
    // If creation fails, the creation error stays pending, and the next call tries again because
    // panic_type is still null.
    if (panic_type == nullptr) return;
  }
  PyErr_SetString(panic_type, what);
}

}  // namespace korvale::py
