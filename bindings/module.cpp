// The Python module _tarq_core: the OcrEngine class and the extract_text_cpp
// function over a process-wide engine.
//
// Every call holds the interpreter lock for its whole length, inference
// included; that lock is what serialises access to each engine and to the
// module's singleton.
#include "engine/ocr_engine.h"
#include "runtime/model_session.h"

#include <opencv2/core/utils/logger.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The engine behind extract_text_cpp and the directory it was built for.
std::unique_ptr<tarq::OcrEngine> singleton_engine;
std::string singleton_weights_dir;

py::list to_python(const std::vector<tarq::OcrLine>& lines, bool return_dict) {
    py::list result;
    for (const tarq::OcrLine& line : lines) {
        py::str text(line.text);  // strict UTF-8: invalid bytes raise UnicodeDecodeError
        if (!return_dict) {
            result.append(text);
            continue;
        }
        py::list box;
        for (const cv::Point& p : line.box) box.append(py::make_tuple(p.x, p.y));
        py::dict entry;
        entry["text"] = text;
        entry["confidence"] = py::float_(static_cast<double>(line.confidence));
        entry["box"] = box;
        result.append(entry);
    }
    return result;
}

py::list extract_text_cpp(const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                          const std::string& annotated_path, const std::string& lang, bool return_dict) {
    if (!singleton_engine || singleton_weights_dir != weights_dir) {
        auto engine = std::make_unique<tarq::OcrEngine>(weights_dir);
        singleton_engine = std::move(engine);  // the previous engine and its models go here
        singleton_weights_dir = weights_dir;
    }
    return to_python(singleton_engine->extract(filepath, lang, save_annotated, annotated_path), return_dict);
}

// Every standard exception but std::bad_alloc (MemoryError) reaches Python as
// RuntimeError with its own message, whatever its subclass; Python errors
// raised inside the call pass through unchanged.
void translate_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Messages carry the caller's paths, which need not be UTF-8; undecodable
        // bytes are shown as \xNN escapes so the error stays a RuntimeError
        // that names the path rather than becoming a UnicodeDecodeError.
        const std::string message = e.what();
        PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                              "backslashreplace");
        if (text == nullptr) return;  // the decoder's own error (out of memory) stands
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
}

}  // namespace

PYBIND11_MODULE(_tarq_core, m) {
    try {
        tarq::init_runtime_api();
    } catch (const std::exception& e) {
        throw py::import_error(e.what());
    }

    // Failures reach the caller as exceptions; the image library's own
    // warnings on stderr would only repeat them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    m.doc() = "TARQ C++ OCR engine with ONNX Runtime backend";
    py::register_exception_translator(&translate_exception);

    py::class_<tarq::OcrEngine>(m, "OcrEngine",
                                "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\n"
                                "Args:\n"
                                "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
        .def(py::init<std::string>(), py::arg("weights_dir"))
        .def(
            "extract",
            [](tarq::OcrEngine& engine, const std::string& filepath, const std::string& lang, bool save_annotated,
               const std::string& annotated_path, bool return_dict) {
                return to_python(engine.extract(filepath, lang, save_annotated, annotated_path), return_dict);
            },
            py::arg("filepath"), py::arg("lang") = "vi", py::arg("save_annotated") = false,
            py::arg("annotated_path") = "", py::arg("return_dict") = false,
            "Run the full OCR pipeline on an image file.\n\n"
            "Args:\n"
            "    filepath (str): path to input image.\n"
            "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
            "    save_annotated (bool): write annotated image alongside input.\n"
            "    annotated_path (str): custom path for annotated image.\n"
            "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
            "otherwise return list of strings.\n");

    m.def("extract_text_cpp", &extract_text_cpp, py::arg("filepath"), py::arg("weights_dir"),
          py::arg("save_annotated") = false, py::arg("annotated_path") = "", py::arg("lang") = "vi",
          py::arg("return_dict") = false,
          "Run OCR using the module-level singleton engine.\n\n"
          "Args:\n"
          "    filepath (str): path to input image.\n"
          "    weights_dir (str): directory containing model weights.\n"
          "    save_annotated (bool): write annotated image.\n"
          "    annotated_path (str): custom annotated image path.\n"
          "    lang (str): 'vi' or 'en'.\n"
          "    return_dict (bool): return structured dicts instead of plain strings.\n");
}
