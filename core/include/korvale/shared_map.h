// SharedMap: the ordered map of a state's concepts, relations or structure nodes,
// whose copies share what neither side changes.
//
// It reads like std::map: ascending keys, find/at/contains/count, iteration
// yielding `const std::pair<const K, V>&`. The elements sit in sorted runs of at
// most kMaxRun, and a copy shares every run and every element with its source.
// Whatever a mutating call touches is copied first when another map still shares
// it (copy on write), so a copy never sees the other's changes and copying a map
// costs one pointer per run. Mutable access counts as mutating: non-const at(),
// operator[], and dereferencing an iterator of a non-const map, which therefore
// copies every shared element it visits; walk a map through a const reference to
// read it. Mutating calls invalidate iterators and references. Removal by
// predicate is the free function erase_if(map, pred), found by argument lookup.
// One map may be read from several threads at once; a map that is being mutated
// may not be read or copied at the same time, as with any standard container.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvale {

template <class K, class V>
class SharedMap {
  using Element = std::shared_ptr<std::pair<const K, V>>;
  using Run = std::vector<Element>;
  using RunPtr = std::shared_ptr<Run>;
  // A run that grows past this is split in two halves.
  static constexpr std::size_t kMaxRun = 64;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;

  // Iterators of a mutable map hand out mutable elements, so dereferencing one
  // gives the map its own copy of that element first.
  template <bool Mutable>
  class Iterator {
    using Map = std::conditional_t<Mutable, SharedMap, const SharedMap>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = SharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Mutable, value_type*, const value_type*>;
    using reference = std::conditional_t<Mutable, value_type&, const value_type&>;

    Iterator() = default;
    operator Iterator<false>() const { return {map_, run_, index_}; }

    reference operator*() const {
      if constexpr (Mutable) {
        value_type& element = map_->own_element(Place{run_, index_, true});
        elements_ = map_->runs_[run_]->data();  // the run may have been copied
        return element;
      } else {
        return *elements_[index_];
      }
    }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      if (++index_ == size_) {
        ++run_;
        index_ = 0;
        enter_run();
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    Iterator& operator--() {
      if (index_ == 0) {
        --run_;
        enter_run();
        index_ = size_;
      }
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.run_ == b.run_ && a.index_ == b.index_;
    }

   private:
    friend class SharedMap;
    Iterator(Map* map, std::size_t run, std::size_t index)
        : map_(map), run_(run), index_(index) {
      enter_run();
    }

    // Keeps the current run's elements at hand, so that stepping and reading
    // need not look the run up again.
    void enter_run() {
      const bool inside = run_ < map_->runs_.size();
      elements_ = inside ? map_->runs_[run_]->data() : nullptr;
      size_ = inside ? map_->runs_[run_]->size() : 0;
    }

    Map* map_ = nullptr;
    std::size_t run_ = 0;
    std::size_t index_ = 0;
    mutable const Element* elements_ = nullptr;
    std::size_t size_ = 0;
  };
  using iterator = Iterator<true>;
  using const_iterator = Iterator<false>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  SharedMap() = default;

  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, runs_.size(), 0}; }
  iterator begin() { return {this, 0, 0}; }
  iterator end() { return {this, runs_.size(), 0}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(const K& key) const {
    Place p = locate(key);
    return p.found ? const_iterator(this, p.run, p.index) : end();
  }
  iterator find(const K& key) {
    Place p = locate(key);
    return p.found ? iterator(this, p.run, p.index) : end();
  }
  bool contains(const K& key) const { return locate(key).found; }
  size_type count(const K& key) const { return contains(key) ? 1 : 0; }
  const V& at(const K& key) const {
    Place p = locate(key);
    if (!p.found) throw std::out_of_range("SharedMap::at");
    return (*runs_[p.run])[p.index]->second;
  }

  // The mutable access below gives this map its own copy of the element first.
  V& at(const K& key) {
    Place p = locate(key);
    if (!p.found) throw std::out_of_range("SharedMap::at");
    return own_element(p).second;
  }
  V& operator[](const K& key) {
    Place p = locate(key);
    if (!p.found) p = insert_at(p, std::make_shared<value_type>(key, V{}));
    return own_element(p).second;
  }
  // Inserts unless the key is present; returns where the key is and whether it was inserted.
  std::pair<iterator, bool> emplace(const K& key, V value) {
    Place p = locate(key);
    if (p.found) return {iterator(this, p.run, p.index), false};
    p = insert_at(p, std::make_shared<value_type>(key, std::move(value)));
    return {iterator(this, p.run, p.index), true};
  }
  void insert_or_assign(const K& key, V value) {
    Place p = locate(key);
    auto element = std::make_shared<value_type>(key, std::move(value));
    if (p.found) {
      own_run(p.run)[p.index] = std::move(element);
    } else {
      insert_at(p, std::move(element));
    }
  }
  size_type erase(const K& key) {
    Place p = locate(key);
    if (!p.found) return 0;
    Run& run = own_run(p.run);
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(p.index));
    if (run.empty()) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(p.run));
    --size_;
    return 1;
  }
  // Removes every element for which pred(element) holds; runs without one stay shared.
  template <class Pred>
  friend size_type erase_if(SharedMap& map, Pred pred) {
    const size_type before = map.size_;
    std::vector<RunPtr> kept;
    kept.reserve(map.runs_.size());
    for (RunPtr& run : map.runs_) {
      auto matches = [&](const Element& e) { return pred(std::as_const(*e)); };
      if (std::none_of(run->begin(), run->end(), matches)) {
        kept.push_back(std::move(run));
        continue;
      }
      auto rest = std::make_shared<Run>();
      std::copy_if(run->begin(), run->end(), std::back_inserter(*rest),
                   [&](const Element& e) { return !matches(e); });
      map.size_ -= run->size() - rest->size();
      if (!rest->empty()) kept.push_back(std::move(rest));
    }
    map.runs_ = std::move(kept);
    return before - map.size_;
  }
  void clear() {
    runs_.clear();
    size_ = 0;
  }

  // Equal keys and values in the same order; shared elements compare without a look.
  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.size_ != b.size_) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](const value_type& x, const value_type& y) {
      return &x == &y || x == y;
    });
  }

 private:
  // Where a key is, or where it would be inserted.
  struct Place {
    std::size_t run;
    std::size_t index;
    bool found;
  };

  // Keys past the last one are looked at first: maps are mostly built in key order.
  Place locate(const K& key) const {
    if (runs_.empty()) return {0, 0, false};
    if (runs_.back()->back()->first < key) return {runs_.size() - 1, runs_.back()->size(), false};
    auto run = std::partition_point(runs_.begin(), runs_.end(),
                                    [&](const RunPtr& r) { return r->back()->first < key; });
    auto element = std::partition_point((*run)->begin(), (*run)->end(),
                                        [&](const Element& e) { return e->first < key; });
    return {static_cast<std::size_t>(run - runs_.begin()),
            static_cast<std::size_t>(element - (*run)->begin()), (*element)->first == key};
  }

  Run& own_run(std::size_t run) {
    RunPtr& r = runs_[run];
    if (r.use_count() > 1) r = std::make_shared<Run>(*r);
    return *r;
  }

  value_type& own_element(const Place& p) {
    Element& e = own_run(p.run)[p.index];
    if (e.use_count() > 1) e = std::make_shared<value_type>(*e);
    return *e;
  }

  Place insert_at(Place p, Element element) {
    if (runs_.empty()) runs_.push_back(std::make_shared<Run>());
    Run& run = own_run(p.run);
    run.insert(run.begin() + static_cast<std::ptrdiff_t>(p.index), std::move(element));
    ++size_;
    if (run.size() > kMaxRun) {
      const std::size_t half = run.size() / 2;
      auto middle = run.begin() + static_cast<std::ptrdiff_t>(half);
      auto upper = std::make_shared<Run>(std::make_move_iterator(middle),
                                         std::make_move_iterator(run.end()));
      run.resize(half);
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(p.run) + 1, std::move(upper));
      if (p.index >= half) return {p.run + 1, p.index - half, true};
    }
    return {p.run, p.index, true};
  }

  std::vector<RunPtr> runs_;  // non-empty, ascending, each within kMaxRun
  size_type size_ = 0;
};

}  // namespace korvale
