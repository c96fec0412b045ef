// NextLocationModels: per-user order-k next-location models fitted once (on
// the pool, lock held) and queried in batches; an instance never changes
// after construction, so concurrent predict_batch calls only read it.
#include "models/next_location.h"

#include <memory>

#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Defines the Python type NextLocationModels. Each instance owns a heap vector of
// MarkovLocationModel, fitted at construction from uint32 location codes and two index columns.
// models_new binds and fits before it allocates the Python object, so a failed fit leaves no
// object to free. predict_batch reads the same three-column layout as context, queries the fitted
// models and returns codes, probabilities and user start and end arrays as Arrow arrays. len()
// reports the number of fitted models, and models_dealloc deletes the vector and then drops the
// instance's reference to the type.
struct ModelsObject {
  PyObject_HEAD
  std::vector<MarkovLocationModel>* models;
};

const std::vector<MarkovLocationModel>& models_of(PyObject* self) {
  return *reinterpret_cast<ModelsObject*>(self)->models;
}

TRAKELO_BINDING_RECORD(NextLocationModels,
                       "NextLocationModels(location_codes, sorted_indices, ends, order=1, backoff=True)\n--\n\n");

TRAKELO_BINDING_RECORD(predict_batch,
                       "predict_batch($self, context_codes, context_starts, context_ends, top_k=1)\n--\n\n");

// A code column and two index columns (a[0], a[1], a[2]), converted in order;
// the code view lives while `array` does.
struct CodesAndIndices {
  Array array;
  std::span<const std::uint32_t> codes;
  // These hold the second and third arguments as index vectors: sorted_indices and ends for the
  // constructor, context_starts and context_ends for predict_batch.
  std::vector<std::size_t> first, second;
};

template <class A>
CodesAndIndices codes_and_indices(const A& a) {
  CodesAndIndices c;
  // `array` must stay in the struct because `codes` views its buffer, whereas as_slice returns new
  // vectors, so the index Arrays can go out of scope.
  c.array = import_array(a[0]);
  c.codes = values_of<std::uint32_t>(as_u32_array(*c.array, a.name(0)));
  Array first = import_array(a[1]);
  c.first = as_slice(*first);
  Array second = import_array(a[2]);
  c.second = as_slice(*second);
  return c;
}

PyObject* models_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    auto a = NextLocationModels_binder.call(args, kwargs);
    // order and backoff are read before the columns, so a bad scalar raises before any Arrow
    // import.
    const std::uint64_t order = arg_u64(a.value(3), "order");
    const bool backoff = arg_bool(a.value(4), "backoff");
    const CodesAndIndices in = codes_and_indices(a);
    auto models = std::make_unique<std::vector<MarkovLocationModel>>(
        unwrap(markov_fit_indexed(in.codes, in.first, in.second, order, backoff)));
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_error_already_set();
    // Ownership passes to the object here, and models_dealloc deletes the vector.
    reinterpret_cast<ModelsObject*>(self)->models = models.release();
    return self;
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

void models_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ModelsObject*>(self)->models;
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type, so dealloc releases that reference
  // after freeing the memory.
  Py_DECREF(type);
}

Py_ssize_t models_len(PyObject* self) { return static_cast<Py_ssize_t>(models_of(self).size()); }

PyObject* predict_batch_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    auto a = predict_batch_binder(args, nargs, kwnames);
    // The binder's positions skip $self, so codes_and_indices reads context_codes, context_starts
    // and context_ends at 0..2, and top_k is at 3.
    const std::uint64_t top_k = arg_u64(a.value(3), "top_k");
    const CodesAndIndices in = codes_and_indices(a);
    NextLocationPredictions p =
        unwrap(next_location_predict_batch(models_of(self), in.codes, in.first, in.second, top_k));
    Ref out_codes(check(u32_results_into_arrow(std::move(p.codes))));
    Ref out_probs(check(f64_results_into_arrow(std::move(p.probs))));
    Ref out_starts(check(u64_results_into_arrow(std::move(p.user_starts))));
    Ref out_ends(check(u64_results_into_arrow(std::move(p.user_ends))));
    return check(PyTuple_Pack(4, out_codes.get(), out_probs.get(), out_starts.get(), out_ends.get()));
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyMethodDef models_methods[] = {
    {"predict_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&predict_batch_method)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Created once, by module initialisation.
PyTypeObject* models_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  models_methods[0].ml_doc = predict_batch_binder.doc().c_str();
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(NextLocationModels_binder.doc().c_str())},
      {Py_tp_new, reinterpret_cast<void*>(&models_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&models_dealloc)},
      {Py_sq_length, reinterpret_cast<void*>(&models_len)},
      {Py_tp_methods, models_methods},
      {0, nullptr},
  };
  // Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the type.
  PyType_Spec type_def{"trakelo._core.NextLocationModels", static_cast<int>(sizeof(ModelsObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // A null result is not cached, so a later call tries to create the type again.
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
  return type;
}

TRAKELO_CLASS(NextLocationModels, &models_type);

}  // namespace
}  // namespace trakelo::py
