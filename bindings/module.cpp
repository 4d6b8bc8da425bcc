// The Python module _tarq_core: the OcrEngine class and the extract_text_cpp
// function over a process-wide engine.
//
// Calls release the interpreter lock for the engine's work, so other Python
// threads run meanwhile. Each engine runs its calls one at a time (its own
// lock); the singleton and its directory are guarded by a module lock held for
// the whole of each extract_text_cpp call. Between the stages of a call the
// engine takes the interpreter lock briefly to let a pending signal (Ctrl-C)
// abandon the call as KeyboardInterrupt.
#include "engine/ocr_engine.h"
#include "engine/request_checks.h"
#include "runtime/model_session.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

// pybind11 checks that __init__ ran only when the type is called. An object
// made by OcrEngine.__new__(OcrEngine), or by a subclass whose __init__ skips
// the base's, reaches a method with no engine: the generic caster then hands
// over fresh uninitialised storage as the engine. This caster refuses such an
// object first.
namespace pybind11::detail {
// Being a full specialisation, it has to be declared ahead of the first binding that converts an
// OcrEngine; a use before it would instantiate the generic caster instead. Everything but load is
// inherited from type_caster_base.
template <>
class type_caster<tarq::OcrEngine> : public type_caster_base<tarq::OcrEngine> {
public:
    // Runs when a bound method converts its engine argument, before the method body, so the
    // methods below can take a tarq::OcrEngine& and need no check of their own.
    bool load(handle src, bool convert) {
        // The type is tested first because the cast to pybind11's instance layout is valid only
        // for objects of this class or a subclass. Other objects go straight to the base caster,
        // which reports them as a wrong argument type.
        if (isinstance<tarq::OcrEngine>(src)) {
            auto* self = reinterpret_cast<instance*>(src.ptr());
            // The holder, the smart pointer owning the engine, counts as constructed once __init__
            // has stored an engine. Throwing here rather than returning false gives the caller
            // this message as a TypeError instead of pybind11's general one about incompatible
            // arguments.
            if (!self->get_value_and_holder(get_type_info(typeid(tarq::OcrEngine))).holder_constructed()) {
                throw type_error("OcrEngine object is not initialised: its __init__(weights_dir) was not called");
            }
        }
        return type_caster_base<tarq::OcrEngine>::load(src, convert);
    }
};
}  // namespace pybind11::detail

namespace {

// The engine behind extract_text_cpp and the directory it was built for,
// read and replaced only under singleton_mutex.
std::unique_ptr<tarq::OcrEngine> singleton_engine;
// Kept exactly as the caller spelt it and compared as text, so "weights" and "weights/" count as
// two directories and switching between them rebuilds the engine.
std::string singleton_weights_dir;
// Guards the use of the engine as well as the pointer: replacing the singleton destroys the old
// engine, which must not happen while another thread is inside its extract.
std::mutex singleton_mutex;

// The engine's interruption check: runs Python's signal handlers (in the main
// thread only; elsewhere nothing is pending) and throws what a handler raised.
void check_python_signals() {
    // The engine works with the interpreter lock released, so it has to be taken before any Python
    // call and is given back when this returns or throws.
    py::gil_scoped_acquire gil;
    // A nonzero result means a handler left a Python error set. error_already_set takes that error
    // over and carries it as a C++ exception through the engine's frames up to the binding, where
    // translate_exception lets it pass unchanged.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Both ways of building an engine, OcrEngine's __init__ and extract_text_cpp, come through here,
// so each engine gets the interruption check. It makes no Python call itself, which matters
// because extract_text_cpp calls it with the interpreter lock released. The check is installed
// after the constructor has returned, so it cannot interrupt construction.
std::unique_ptr<tarq::OcrEngine> make_engine(const std::string& weights_dir) {
    auto engine = std::make_unique<tarq::OcrEngine>(weights_dir);
    engine->set_interrupt_check(&check_python_signals);
    return engine;
}

// A NUL in a string argument is a bad argument, refused as ValueError as
// Python's own file functions do; the engine refuses it too, for C++ callers.
void refuse_nul(const char* argument, const std::string& value) {
    // An empty string from nul_refusal means the value is accepted; any other text is the message
    // of the ValueError.
    const std::string refusal = tarq::nul_refusal(argument, value);
    if (!refusal.empty()) throw py::value_error(refusal);
}

// Checked in this order, so when several arguments are bad the error is about the first of them.
// weights_dir is absent because a call on an existing OcrEngine has none; the callers that take
// one check it themselves.
void refuse_nul_in_request(const std::string& filepath, const std::string& annotated_path, const std::string& lang) {
    refuse_nul("filepath", filepath);
    refuse_nul("annotated_path", annotated_path);
    refuse_nul("lang", lang);
}

// A failed write of the annotated image, after the lines were read, is a
// warning: the lines are right and are returned.
void warn_annotation_error(const std::string& message) {
    // Empty when there is nothing to report. The warning below is a Python call, so callers come
    // here after the block that released the interpreter lock.
    if (message.empty()) return;
    // PyErr_WarnEx returns nonzero when the caller's warning filter turns warnings into errors.
    // The call then raises RuntimeWarning and the lines are not returned.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// Appends exactly one entry per line, in order; details_to_python relies on that to match entries
// to lines by index. It builds Python objects, so the interpreter lock must be held.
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
        // Widening a float to Python's double shows its rounding: a confidence stored as 0.9f
        // arrives as 0.8999999761581421, so callers should not compare it for equality with 0.9.
        entry["confidence"] = py::float_(static_cast<double>(line.confidence));
        entry["box"] = box;
        result.append(entry);
    }
    return result;
}

// One call of `engine` without the interpreter lock, a failed annotated
// write turned into a warning.
std::vector<tarq::OcrLine> run_extract(tarq::OcrEngine& engine, const std::string& filepath, const std::string& lang,
                                       bool save_annotated, const std::string& annotated_path,
                                       cv::Size* image_size = nullptr) {
    // extract_text_cpp repeats this check itself, since it calls the engine directly rather than
    // through this function.
    refuse_nul_in_request(filepath, annotated_path, lang);
    // Results are declared outside the block because they are filled without the interpreter lock
    // and turned into Python objects once it is held again.
    std::vector<tarq::OcrLine> lines;
    std::string annotation_error;
    {
        // Nothing in this block may touch a Python object; the arguments are already C++ strings.
        // The destructor takes the lock back on an exception too, so the error is translated with
        // the lock held.
        py::gil_scoped_release release;
        // image_size stays null for callers that want just the lines; extract_page passes the
        // address of a size it reads after this function returns.
        lines = engine.extract(filepath, lang, save_annotated, annotated_path, &annotation_error, image_size);
    }
    warn_annotation_error(annotation_error);
    return lines;
}

py::list extract(tarq::OcrEngine& engine, const std::string& filepath, const std::string& lang, bool save_annotated,
                 const std::string& annotated_path, bool return_dict) {
    return to_python(run_extract(engine, filepath, lang, save_annotated, annotated_path), return_dict);
}

py::list extract_text_cpp(const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                          const std::string& annotated_path, const std::string& lang, bool return_dict) {
    // All string arguments are refused before the mutex is taken, so a bad call neither waits for
    // a running one nor replaces the current engine.
    refuse_nul_in_request(filepath, annotated_path, lang);
    refuse_nul("weights_dir", weights_dir);
    std::vector<tarq::OcrLine> lines;
    std::string annotation_error;
    {
        // The lock is taken without the interpreter lock, so a thread waiting
        // for it never blocks the one inside, whose interruption check needs
        // the interpreter lock.
        py::gil_scoped_release release;
        // Locals are destroyed in reverse order, so the mutex is freed before the interpreter lock
        // is taken back, also when extract throws. Swapping the two declarations would make a
        // finishing thread wait for the interpreter while still holding the mutex.
        const std::lock_guard<std::mutex> lock(singleton_mutex);
        // True on the first call and whenever the directory text changes. One engine is kept, so
        // calls for directories A, B and A again build three engines.
        if (!singleton_engine || singleton_weights_dir != weights_dir) {
            // Built into a local first: if the constructor throws, the previous engine and its
            // directory are untouched and still serve later calls. The price is that the old and
            // the new engine exist together for a moment.
            auto engine = make_engine(weights_dir);
            singleton_engine = std::move(engine);  // the previous engine and its models go here
            // Set after the engine is in place, so a directory whose engine failed to build is not
            // recorded and the next call tries it again.
            singleton_weights_dir = weights_dir;
        }
        // Still under the mutex, since another caller with a different weights_dir would otherwise
        // destroy this engine in the middle of the run.
        lines = singleton_engine->extract(filepath, lang, save_annotated, annotated_path, &annotation_error);
    }
    warn_annotation_error(annotation_error);
    return to_python(lines, return_dict);
}

// The names must match the strings configure accepts for "orientation", so that a value from
// options() can be handed back. A new enumerator needs a case here and a branch there.
const char* orientation_name(tarq::Orientation orientation) {
    switch (orientation) {
        case tarq::Orientation::confirmed: return "confirmed";
        case tarq::Orientation::classifier: return "classifier";
        case tarq::Orientation::off: return "off";
    }
    // Reached just for a value outside the three enumerators; without it control would run off the
    // end of a function that returns a value.
    return "confirmed";
}

// The keys are the keywords configure takes, one for one, so engine.configure(**other.options())
// copies settings from one engine to another as long as the values lie in configure's ranges. A
// few differ from the field they stand for, such as "threads" for runtime.intra_op_threads. A new
// setting needs a line here and a branch in configure.
py::dict options_dict(const tarq::EngineOptions& o) {
    py::dict d;
    d["binarize_threshold"] = o.detection.binarize_threshold;
    d["box_score_min"] = o.detection.boxes.box_score_min;
    d["expand_ratio"] = o.detection.boxes.expand_ratio;
    d["min_box_side"] = o.detection.boxes.min_box_side;
    d["detection_margin"] = o.detection.margin;
    d["max_side"] = o.detection.max_side;
    d["second_look"] = o.detection.second_look;
    d["min_line_height"] = o.detection.min_line_height;
    d["line_height"] = o.detection.line_height;
    d["max_upscale"] = o.detection.max_upscale;
    d["max_pixels"] = o.detection.max_pixels;
    d["tile_side"] = o.detection.tile_side;
    d["tile_pixels"] = o.detection.tile_pixels;
    d["lost_text_look"] = o.detection.lost_text_look;
    d["orientation"] = orientation_name(o.orientation);
    d["turn_margin"] = o.turn_margin;
    d["turn_candidate_min"] = o.turn_candidate_min;
    d["try_every_turn_below"] = o.try_every_turn_below;
    d["trim_crops"] = o.trim_crops;
    d["whole_box_below"] = o.whole_box_below;
    d["correct_words"] = o.correct_words;
    d["correct_syllables"] = o.correct_syllables;
    d["language_model"] = o.language_model;
    d["clear_ends"] = o.clear_ends;
    d["reach_ink"] = o.reach_ink;
    d["closing_marks"] = o.closing_marks;
    d["unboxed_rows"] = o.unboxed_rows;
    d["dark_ink"] = o.dark_ink;
    d["piece_ratio_en"] = o.piece_ratio_en;
    d["piece_ratio_vi"] = o.piece_ratio_vi;
    d["step_decoder"] = o.step_decoder;
    d["threads"] = o.runtime.intra_op_threads;
    d["cpu_arena"] = o.runtime.cpu_arena;
    d["memory_pattern"] = o.runtime.memory_pattern;
    return d;
}

// Reads the number as a double whatever T is, checks it against a range that includes both ends,
// and converts to T last. The key is passed along for the error message.
template <typename T>
T checked(const py::handle& value, const std::string& key, double low, double high) {
    // A value that pybind11 cannot turn into a double, such as a word, throws cast_error here,
    // before the range is looked at.
    const double v = value.cast<double>();
    // Written as a negated "inside" test so that NaN is refused: each comparison with NaN is
    // false, so "v < low || v > high" would let it through.
    if (!(v >= low && v <= high)) {
        // The bounds are printed as Python floats and the value as the caller gave it:
        // threads=2000 gives "threads must be in [0.0, 1024.0], got 2000".
        throw py::value_error(key + " must be in [" + py::repr(py::float_(low)).cast<std::string>() + ", " +
                              py::repr(py::float_(high)).cast<std::string>() + "], got " +
                              py::repr(value).cast<std::string>());
    }
    // For an int setting the fraction is dropped: min_box_side=3.9 becomes 3. The range check has
    // to come first, because converting a double that does not fit into an int is undefined
    // behaviour.
    return static_cast<T>(v);
}

// Applies keyword settings on top of the engine's current options; every key
// is checked before any is applied, so a bad call changes nothing.
void configure(tarq::OcrEngine& engine, const py::kwargs& settings) {
    // A local copy: the branches below write to it alone, settings not named keep their current
    // value, and the single set_options at the end hands the whole set over. An exception before
    // that point leaves the engine as it was.
    tarq::EngineOptions o = engine.options();
    for (const auto& item : settings) {
        const std::string key = item.first.cast<std::string>();
        const py::handle value = item.second;
        // Numbers go through checked with their range; switches are cast to bool, which accepts 0
        // and 1 as well as False and True. Each setting is checked by itself, not against the
        // others.
        if (key == "binarize_threshold") o.detection.binarize_threshold = checked<float>(value, key, 0.0, 1.0);
        else if (key == "box_score_min") o.detection.boxes.box_score_min = checked<float>(value, key, 0.0, 1.0);
        else if (key == "expand_ratio") o.detection.boxes.expand_ratio = checked<double>(value, key, 0.0, 10.0);
        else if (key == "min_box_side") o.detection.boxes.min_box_side = checked<int>(value, key, 1, 1000);
        else if (key == "detection_margin") o.detection.margin = checked<int>(value, key, 0, 512);
        else if (key == "max_side") o.detection.max_side = checked<int>(value, key, 32, 16384);
        else if (key == "second_look") o.detection.second_look = value.cast<bool>();
        else if (key == "min_line_height") o.detection.min_line_height = checked<float>(value, key, 0.0, 1000.0);
        else if (key == "line_height") o.detection.line_height = checked<float>(value, key, 1.0, 1000.0);
        else if (key == "max_upscale") o.detection.max_upscale = checked<float>(value, key, 1.0, 8.0);
        else if (key == "max_pixels") o.detection.max_pixels = checked<double>(value, key, 1.0e4, 4.0e8);
        else if (key == "tile_side") o.detection.tile_side = checked<int>(value, key, 256, 8192);
        else if (key == "tile_pixels") o.detection.tile_pixels = checked<double>(value, key, 6.5e4, 6.7e7);
        else if (key == "lost_text_look") o.detection.lost_text_look = value.cast<bool>();
        else if (key == "turn_margin") o.turn_margin = checked<float>(value, key, -1.0, 1.0);
        else if (key == "turn_candidate_min") o.turn_candidate_min = checked<float>(value, key, 0.0, 1.0);
        else if (key == "try_every_turn_below") o.try_every_turn_below = checked<int>(value, key, 0, 1000000);
        else if (key == "trim_crops") o.trim_crops = value.cast<bool>();
        else if (key == "whole_box_below") o.whole_box_below = checked<float>(value, key, 0.0, 1.0);
        else if (key == "correct_words") o.correct_words = value.cast<bool>();
        else if (key == "correct_syllables") o.correct_syllables = value.cast<bool>();
        else if (key == "language_model") o.language_model = value.cast<bool>();
        else if (key == "clear_ends") o.clear_ends = value.cast<bool>();
        else if (key == "reach_ink") o.reach_ink = value.cast<bool>();
        else if (key == "closing_marks") o.closing_marks = value.cast<bool>();
        else if (key == "unboxed_rows") o.unboxed_rows = value.cast<bool>();
        else if (key == "dark_ink") o.dark_ink = value.cast<bool>();
        else if (key == "piece_ratio_en") o.piece_ratio_en = checked<float>(value, key, 1.0, 1.0e6);
        else if (key == "piece_ratio_vi") o.piece_ratio_vi = checked<float>(value, key, 1.0, 1.0e6);
        else if (key == "step_decoder") o.step_decoder = value.cast<bool>();
        else if (key == "threads") o.runtime.intra_op_threads = checked<int>(value, key, 0, 1024);
        else if (key == "cpu_arena") o.runtime.cpu_arena = value.cast<bool>();
        else if (key == "memory_pattern") o.runtime.memory_pattern = value.cast<bool>();
        else if (key == "orientation") {
            // Compared exactly, so 'Off' is refused. The names are those orientation_name returns.
            const std::string name = value.cast<std::string>();
            if (name == "confirmed") o.orientation = tarq::Orientation::confirmed;
            else if (name == "classifier") o.orientation = tarq::Orientation::classifier;
            else if (name == "off") o.orientation = tarq::Orientation::off;
            else throw py::value_error("orientation must be 'confirmed', 'classifier' or 'off', got " + py::repr(value).cast<std::string>());
        } else {
            // A TypeError, as Python raises for an unknown keyword of its own functions. It is
            // thrown before set_options, so valid keywords earlier in the same call are dropped
            // too.
            throw py::type_error("configure() got an unexpected keyword argument '" + key + "'");
        }
    }
    // Without the interpreter lock: set_options waits for a call running on
    // another thread, whose interruption checks take that lock.
    py::gil_scoped_release release;
    engine.set_options(o);
}

// Gives word boxes the same form as the line boxes in to_python: a list of (x, y) integer tuples
// in the stored corner order.
py::list box_to_python(const std::vector<cv::Point>& corners) {
    py::list box;
    for (const cv::Point& p : corners) box.append(py::make_tuple(p.x, p.y));
    return box;
}

py::list words_to_python(const std::vector<tarq::OcrWord>& words) {
    py::list result;
    for (const tarq::OcrWord& word : words) {
        py::dict entry;
        // Strict UTF-8 like the line's text: invalid bytes raise UnicodeDecodeError rather than
        // being replaced.
        entry["text"] = py::str(word.text);
        entry["confidence"] = py::float_(static_cast<double>(word.confidence));
        entry["box"] = box_to_python(word.box);
        result.append(entry);
    }
    return result;
}

// extract's dictionaries with two more keys: 'angle' and 'words'.
py::list details_to_python(const std::vector<tarq::OcrLine>& lines) {
    // The dictionary form is required here; with false the entries would be plain strings, to
    // which no keys can be added.
    py::list result = to_python(lines, true);
    for (size_t i = 0; i < lines.size(); ++i) {
        // A new reference to the dictionary already in the list, not a copy, so the keys set below
        // show up in result without storing the entry back.
        py::dict entry = result[i].cast<py::dict>();
        entry["angle"] = lines[i].angle;
        entry["words"] = words_to_python(lines[i].words);
    }
    return result;
}

// Writes the shape as Python prints a tuple: (480, 640) for two axes, (480,) with its trailing
// comma for one, () for none.
std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A copy of an (H, W, 3) uint8 array in a matrix of its own: the engine
// converts its images in place and must not write into the caller's array.
cv::Mat to_mat(const py::array& array, const char* argument) {
    // The number of axes is tested before any shape(i), which throws for an axis the array does
    // not have. The dtype must already be uint8: a float array is refused rather than converted,
    // since its values might run from 0 to 1.
    if (!py::isinstance<py::array_t<uint8_t>>(array) || array.ndim() != 3 || array.shape(2) != 3 ||
        array.shape(0) == 0 || array.shape(1) == 0) {
        throw py::value_error(std::string(argument) + " must be a uint8 array of shape (H, W, 3) with H, W > 0, got " +
                              py::str(array.dtype()).cast<std::string>() + " array of shape " + shape_text(array));
    }
    // cv::Mat holds its sizes as int, so a larger axis would be cut by the casts below.
    if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) {
        throw py::value_error(std::string(argument) + " is too large: shape " + shape_text(array));
    }
    // Returns the same array when it is already packed in C order and a packed copy otherwise.
    // Views with strides, such as image[:, :, ::-1] or a cropped slice, would give wrong pixels if
    // their memory were copied straight through.
    const auto contiguous = py::array_t<uint8_t, py::array::c_style>::ensure(array);
    cv::Mat mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), CV_8UC3);
    // A newly allocated matrix has no gaps between rows, so one copy does. total() counts pixels
    // and elemSize() is 3 bytes: 480 by 640 gives 307200 * 3 = 921600 bytes.
    std::memcpy(mat.data, contiguous.data(), mat.total() * mat.elemSize());
    return mat;
}

// Expects an 8-bit, three-channel matrix: the array is sized rows * cols * 3 bytes while the copy
// below uses the matrix's own element size, and the two agree just for that type. The caller must
// have put the channels in R, G, B order.
py::array to_array(const cv::Mat& rgb) {
    py::array_t<uint8_t> array({static_cast<py::ssize_t>(rgb.rows), static_cast<py::ssize_t>(rgb.cols),
                                static_cast<py::ssize_t>(3)});
    // A matrix that is a region of a larger one has gaps between its rows; clone packs it.
    // Otherwise this is a second header on the same pixels and nothing is copied here.
    const cv::Mat continuous = rgb.isContinuous() ? rgb : rgb.clone();
    std::memcpy(array.mutable_data(), continuous.data, continuous.total() * continuous.elemSize());
    return array;
}

py::array decode_image(const py::bytes& data) {
    const std::string_view bytes = data;
    // A one-row header over the bytes object's own memory, without a copy. The const_cast is there
    // because the constructor takes a non-const pointer; imdecode just reads the buffer, and data
    // outlives it.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    // Empty input skips imdecode and ends in the same error below, as "0 bytes". IMREAD_COLOR
    // gives three 8-bit channels for grey, transparent or 16-bit files too, which is what to_array
    // needs.
    cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(buffer, cv::IMREAD_COLOR);
    if (image.empty()) {
        throw std::runtime_error("Cannot read image: " + std::to_string(bytes.size()) +
                                 " bytes in no format the image library reads");
    }
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    return to_array(image);
}

py::bytes encode_image(const py::array& image, const std::string& extension) {
    // to_mat returns a copy, so the in-place channel swap does not reach the caller's array. The
    // swap is needed because imencode takes its channels in B, G, R order.
    cv::Mat bgr = to_mat(image, "image");
    cv::cvtColor(bgr, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> encoded;
    // A false result is reported here; an extension with no encoder makes imencode throw
    // cv::Exception instead, which translate_exception also turns into RuntimeError.
    if (!cv::imencode(extension, bgr, encoded)) {
        throw std::runtime_error("Cannot encode image as " + extension);
    }
    // py::bytes copies the data, so the vector may go when the function returns.
    return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

// Lines as extract_details gives them, back from Python: 'box' (four (x, y)
// points) and 'text' are read, the other keys ignored.
std::vector<tarq::OcrLine> lines_from_python(const py::iterable& lines) {
    std::vector<tarq::OcrLine> result;
    for (const py::handle& item : lines) {
        tarq::OcrLine line;
        // A missing key raises Python's own KeyError, which passes through translate_exception
        // unchanged.
        line.text = item["text"].cast<std::string>();
        for (const py::handle& point : item["box"]) {
            const py::sequence xy = point.cast<py::sequence>();
            if (xy.size() != 2) throw py::value_error("a box point must be (x, y), got " + py::repr(point).cast<std::string>());
            // Coordinates must be integers: pybind11 does not convert a Python float to int, so
            // (12.5, 30) is refused rather than rounded.
            line.box.emplace_back(xy[0].cast<int>(), xy[1].cast<int>());
        }
        // Two points or more are accepted; fewer are refused before the engine is asked to draw
        // them.
        if (line.box.size() < 2) throw py::value_error("a line's box needs at least two points");
        result.push_back(std::move(line));
    }
    return result;
}

// Goes through the list version with a single line, so read_line_array's dictionary has the same
// keys as an entry of extract_details.
py::dict line_to_python(const tarq::OcrLine& line) {
    return details_to_python({line})[0].cast<py::dict>();
}

// Every standard exception but std::bad_alloc (MemoryError) reaches Python as
// RuntimeError with its own message, whatever its subclass; Python errors
// raised inside the call pass through unchanged.
void translate_exception(std::exception_ptr error) {
    // pybind11 offers the exception to its translators in turn. Rethrowing passes it to the next
    // one; returning normally claims it as handled, so a Python error must be set by then. The
    // specific handlers must stand before std::exception, from which those types derive.
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        // Covers the value_error, type_error and cast_error thrown in the bindings, which pybind11
        // itself maps to the matching Python type. Without this handler a ValueError would turn
        // into a RuntimeError below.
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
        // PyErr_SetObject takes a reference of its own, so the one from the decoder is released
        // afterwards.
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
}

}  // namespace

namespace {

// The folder of the onnxruntime wheel that holds its C API library, found the
// way `import onnxruntime` would find the package, without importing it.
std::string onnxruntime_capi_dir() {
    const py::object package = py::module_::import("importlib.util").attr("find_spec")("onnxruntime");
    // find_spec gives None when nothing is found, and None has no search locations, so that test
    // comes first. A spec without locations is a single-file module rather than a package and
    // cannot hold the library's folder.
    if (package.is_none() || package.attr("submodule_search_locations").is_none()) {
        throw py::import_error("ONNX Runtime not found: this Python has no onnxruntime package (pip install onnxruntime)");
    }
    // The locations may be another iterable than a list, as for a namespace package, so they are
    // converted before being tested and indexed.
    const py::list locations(package.attr("submodule_search_locations"));
    if (locations.empty()) throw py::import_error("ONNX Runtime not found: the onnxruntime package has no folder");
    // Just the first location is used: /env/site-packages/onnxruntime gives
    // /env/site-packages/onnxruntime/capi.
    return py::str(locations[0]).cast<std::string>() + "/capi";
}

}  // namespace

PYBIND11_MODULE(_tarq_core, m) {
    try {
        // Done before anything is registered, so if the runtime cannot be set up the import fails
        // and no engine can be made.
        tarq::init_runtime_api(tarq::runtime_library_in(onnxruntime_capi_dir()));
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        // Python code expects a failed import to raise ImportError, and translate_exception is not
        // registered yet. The import_error thrown by onnxruntime_capi_dir is a std::exception as
        // well and arrives here, keeping its message.
        throw py::import_error(e.what());
    }

    // Failures reach the caller as exceptions; the image library's own
    // warnings on stderr would only repeat them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    m.doc() = "TARQ C++ OCR engine with ONNX Runtime backend";
    // pybind11 tries the translator registered last first, so this one sees exceptions ahead of
    // the built-in ones and can leave to them what it rethrows.
    py::register_exception_translator(&translate_exception);

    // With no holder named, pybind11 uses std::unique_ptr, the type make_engine returns, so the
    // Python object takes over the engine and destroys it when it is collected.
    py::class_<tarq::OcrEngine>(m, "OcrEngine",
                                "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\n"
                                "Args:\n"
                                "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
        .def(py::init([](const std::string& weights_dir) {
                 refuse_nul("weights_dir", weights_dir);
                 return make_engine(weights_dir);
             }),
             py::arg("weights_dir"))
        .def("extract", &extract, py::arg("filepath"), py::arg("lang") = "vi", py::arg("save_annotated") = false,
            py::arg("annotated_path") = "", py::arg("return_dict") = false,
            "Run the full OCR pipeline on an image file.\n\n"
            "Args:\n"
            "    filepath (str): path to input image.\n"
            "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
            "    save_annotated (bool): write annotated image alongside input.\n"
            "    annotated_path (str): custom path for annotated image.\n"
            "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
            "otherwise return list of strings.\n")
        .def(
            "extract_details",
            [](tarq::OcrEngine& engine, const std::string& filepath, const std::string& lang) {
                // Passes false and an empty path, so no annotated image is asked for.
                return details_to_python(run_extract(engine, filepath, lang, false, ""));
            },
            py::arg("filepath"), py::arg("lang") = "vi",
            "Like extract(..., return_dict=True), each line with two more keys: 'angle', 180 when the\n"
            "line was read turned upside down, else 0; 'words', the line's space-separated words in\n"
            "reading order, each a dict with 'text', 'confidence' and 'box' (four (x, y) corners in image\n"
            "pixels, the line's full height). English word boxes follow the recogniser's alignment;\n"
            "Vietnamese ones share the line's inked extent out by character count.\n")
        .def(
            "extract_page",
            [](tarq::OcrEngine& engine, const std::string& filepath, const std::string& lang) {
                cv::Size size;
                // Must run before size is read: the engine fills it through the pointer during
                // this call.
                py::list lines = details_to_python(run_extract(engine, filepath, lang, false, "", &size));
                py::dict page;
                page["width"] = size.width;
                page["height"] = size.height;
                page["lines"] = lines;
                return page;
            },
            py::arg("filepath"), py::arg("lang") = "vi",
            "extract_details with the image's size: a dict with 'width' and 'height' (pixels) and\n"
            "'lines', the list extract_details returns.\n")
        .def(
            "extract_array",
            [](tarq::OcrEngine& engine, const py::array& image, const std::string& lang) {
                // The copy is made while the interpreter lock is still held, because it reads the
                // numpy array; after that the engine has a matrix of its own and other threads may
                // change the array.
                cv::Mat mat = to_mat(image, "image");
                std::vector<tarq::OcrLine> lines;
                {
                    py::gil_scoped_release release;
                    lines = engine.extract_image(std::move(mat), lang);
                }
                return details_to_python(lines);
            },
            py::arg("image"), py::arg("lang") = "vi",
            "Like extract_details, for an image in memory: a uint8 array of shape (H, W, 3) in R, G, B\n"
            "order (copied; the array is not changed).\n")
        .def(
            "extract_arrays",
            [](tarq::OcrEngine& engine, const std::vector<py::array>& images, const std::string& lang) {
                std::vector<cv::Mat> mats;
                mats.reserve(images.size());
                // Every image is checked and copied before the engine starts, so one bad array
                // refuses the whole call. The copies exist together, so memory grows with the
                // number of images.
                for (const py::array& image : images) mats.push_back(to_mat(image, "each image"));
                std::vector<std::vector<tarq::OcrLine>> read;
                {
                    py::gil_scoped_release release;
                    read = engine.extract_images(std::move(mats), lang);
                }
                py::list pages;
                for (const auto& lines : read) {
                    // An image without lines still adds an empty list, which keeps later pages at
                    // their positions.
                    pages.append(details_to_python(lines));
                }
                return pages;
            },
            py::arg("images"), py::arg("lang") = "vi",
            "extract_array over several images, one list of lines per image; the line crops of all\n"
            "images are classified and recognised together.\n")
        .def(
            "read_line_array",
            [](tarq::OcrEngine& engine, const py::array& image, const std::string& lang) {
                cv::Mat mat = to_mat(image, "image");
                tarq::OcrLine line;
                {
                    py::gil_scoped_release release;
                    line = engine.read_line(std::move(mat), lang);
                }
                return line_to_python(line);
            },
            py::arg("image"), py::arg("lang") = "vi",
            "The whole image (uint8, (H, W, 3), R, G, B) read as one text line, with no detection; a dict\n"
            "as extract_details gives, its box the image's corners.\n")
        .def(
            "annotate_array",
            [](tarq::OcrEngine& engine, const py::array& image, const py::iterable& lines) {
                cv::Mat canvas = to_mat(image, "image");
                // The canvas is turned to B, G, R for drawing and back afterwards; both
                // conversions and the drawing work on the copy, so the caller's image stays as it
                // was.
                cv::cvtColor(canvas, canvas, cv::COLOR_RGB2BGR);
                // Read into C++ lines before the lock is released, since iterating over Python
                // objects needs it. A malformed line is thus refused before anything is drawn.
                const std::vector<tarq::OcrLine> drawn = lines_from_python(lines);
                {
                    py::gil_scoped_release release;
                    engine.draw_lines(canvas, drawn);
                }
                cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
                return to_array(canvas);
            },
            py::arg("image"), py::arg("lines"),
            "A copy of the image (uint8, (H, W, 3), R, G, B) with the lines' boxes and texts drawn as\n"
            "extract's annotated image; `lines` as extract_details returns them.\n")
        .def("configure", &configure,
             "Change the engine's settings by keyword; every key is checked before any is applied.\n\n"
             "Detection: binarize_threshold, box_score_min, expand_ratio, min_box_side, detection_margin\n"
             "(model-input pixels of border), max_side; a second, closer look at small\n"
             "print: second_look, min_line_height, line_height, max_upscale, max_pixels, tile_side,\n"
             "tile_pixels; lost_text_look: rows of letter-sized ink outside every box looked at again,\n"
             "closer, with the lines beside them.\n"
             "Orientation: orientation\n"
             "('confirmed', 'classifier' or 'off'), turn_margin, turn_candidate_min, try_every_turn_below.\n"
             "reach_ink: a box that ends inside ink is lengthened to hold it.\n"
             "trim_crops: read each crop's band of ink rather than the whole box; whole_box_below: a\n"
             "trimmed crop read with a lower confidence is read again whole (0: never), an English line\n"
             "under language_model from both crops together, any other keeping the more confident\n"
             "reading; clear_ends: a blank after a crop's ink where it touches an end; dark_ink:\n"
             "crops of light ink on dark paper are read inverted, dark on light.\n"
             "correct_words: an English word read unsurely that is not in the weights' word list\n"
             "(words-en.txt) is replaced by a listed word near it that the recogniser finds about as likely.\n"
             "language_model: English is read by beam search under the weights' character model of\n"
             "English text (lm-en.txt), before word correction.\n"
             "correct_syllables: a Vietnamese letter read unsurely becomes the same letter with other\n"
             "marks, a second choice of the recogniser, when the word so spelt is likelier under the\n"
             "weights' word counts (syllables-vi.txt).\n"
             "closing_marks: an English line under language_model is read again at its end, a little\n"
             "past its box, for a closing full stop, comma, colon or semicolon the box or the blur lost.\n"
             "unboxed_rows: rows of letter-sized ink that no box covers, even after the closer look, are\n"
             "read as lines, kept when read with a confidence of 0.6 or more.\n"
             "piece_ratio_en, piece_ratio_vi: a crop wider than this many times its height is read in\n"
             "pieces cut at word gaps.\n"
             "step_decoder: read Vietnamese with model_decoder_step.onnx, one new token per decoder run,\n"
             "when the weights hold one made with model_decoder.onnx.\n"
             "threads: inference threads per model (0: one pool shared by every model of the process, a\n"
             "thread per core it may use); cpu_arena, memory_pattern: ONNX Runtime's CPU arena and\n"
             "memory pattern; changing any of these\n"
             "reopens the models on the next call.\n")
        .def("options", [](const tarq::OcrEngine& engine) { return options_dict(engine.options()); },
             "The engine's current settings, as configure() takes them.\n");

    m.def("decode_image", &decode_image, py::arg("data"),
          "An encoded image (PNG, JPEG, ... bytes) decoded as extract decodes a file: a uint8 array of\n"
          "shape (H, W, 3) in R, G, B order.\n");

    m.def("encode_image", &encode_image, py::arg("image"), py::arg("extension") = ".png",
          "A uint8 (H, W, 3) R, G, B array encoded in the format of `extension` ('.png', '.jpg', ...).\n");

    // pybind11 ties these names to the C++ parameters by position, so their order must follow the
    // function's signature. Swapping two of the string arguments would still compile and send, for
    // example, lang into annotated_path.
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
