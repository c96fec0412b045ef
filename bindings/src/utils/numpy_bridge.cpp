/*
 * Imports NumPy's C API once at module initialisation and, on failure, records the error so that
 * only code needing NumPy raises it. Buffers owned by C++ are exposed as NumPy arrays whose base
 * object is a capsule that frees them along with the array. Incoming ndarray arguments are checked
 * for dtype, rank and byte order before being borrowed.
 */
#define TRAKELO_NUMPY_IMPL
#include "utils/numpy_bridge.h"

#include "utils/binder.h"
#include "utils/py_messages.h"

namespace trakelo::py {

namespace {
// Written once by module initialisation (under the import lock), read-only
// after: whether the C API is imported, else the import's error to raise at use.
bool numpy_imported = false;
PyObject* numpy_error_type = nullptr;
PyObject* numpy_error_text = nullptr;
}  // namespace

int import_numpy_api() {
  // A previous success or a recorded failure returns 0 straight away.
  if (numpy_imported || numpy_error_type) return 0;
  if (_import_array() == 0) {
    numpy_imported = true;
    return 0;
  }
  // Without NumPy the module still imports; what needs NumPy raises this error.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(tb);
  Ref owned_value(value);
  numpy_error_text = value ? PyObject_Str(value) : PyUnicode_FromString(msg::kNumpyImportFailed);
  if (!numpy_error_text) {
    Py_XDECREF(type);
    return -1;
  }
  // The fetched type and the text are new references kept for the life of the process; ImportError
  // is used when no type was fetched.
  numpy_error_type = type ? type : Py_NewRef(PyExc_ImportError);
  return 0;
}

void ensure_numpy() {
  if (numpy_imported) return;
  // PyErr_SetObject takes its own references, so the recorded error can be raised any number of
  // times.
  PyErr_SetObject(numpy_error_type ? numpy_error_type : PyExc_ImportError,
                  numpy_error_text ? numpy_error_text : Py_None);
  throw_error_already_set();
}

namespace {
struct Owner {
  void (*free_fn)(void*);
  void* data;
};
void release_owner(PyObject* capsule) {
  auto* o = static_cast<Owner*>(PyCapsule_GetPointer(capsule, "trakelo.buffer"));
  if (o) {
    o->free_fn(o->data);
    delete o;
  }
}
}  // namespace

PyObject* numpy_from_buffer(void* data, std::size_t n, int typenum, void (*free_fn)(void*), void* owner) {
  // The owner is freed on every path, so the buffer never leaks.
  auto* holder = new Owner{free_fn, owner};
  Ref capsule(PyCapsule_New(holder, "trakelo.buffer", release_owner));
  if (!capsule) {
    free_fn(owner);
    delete holder;
    throw_error_already_set();
  }
  // Checked after the capsule exists, so without NumPy the buffer is still freed when the
  // capsule's Ref drops it.
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr(PyArray_SimpleNewFromData(1, dims, typenum, n ? data : nullptr));
  if (!arr) throw_error_already_set();
  // PyArray_SetBaseObject steals the capsule reference even when it fails, so the Ref releases it
  // first.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0)
    throw_error_already_set();
  return arr.release();
}

PyObject* numpy_bool_from_bytes(std::vector<std::uint8_t>&& v) {
  auto* owner = new std::vector<std::uint8_t>(std::move(v));
  // NumPy booleans must be 0 or 1, so any other nonzero byte, such as 7, is rewritten to 1.
  for (auto& b : *owner) b = b ? 1 : 0;
  return numpy_from_buffer(owner->data(), owner->size(), NPY_BOOL,
                           [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owner);
}

PyArrayObject* borrow_numpy_1d(PyObject* obj, int typenum, const char* name) {
  ensure_numpy();
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, msg::kNotNdarrayFmt, Py_TYPE(obj)->tp_name);
    rethrow_argument_error(name);
  }
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_TYPE(a) != typenum || PyArray_NDIM(a) != 1 || PyArray_ISBYTESWAPPED(a)) {
    Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
    PyErr_Format(PyExc_TypeError, msg::kNdarrayDtypeFmt,
                 want.get(), PyArray_NDIM(a), reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    rethrow_argument_error(name);
  }
  return a;
}

}  // namespace trakelo::py
