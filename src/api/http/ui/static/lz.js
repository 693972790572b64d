// The list's `q` parameter is LZ-String in its URI-component encoding (the server decompresses it
// in tools/query_filters/lz_string.cc). This is the page's own encoder and decoder of that form:
//
//   const q = Lz.compress('type_eq=core&status_eq=UP');   // -> text safe in a URL
//   Lz.decompress(q);                                      // -> the text again; null if corrupt
//
// The stream is a sequence of LZW codes over UTF-16 code units. Codes 0 and 1 introduce a new
// unit of 8 or 16 bits, 2 ends the stream, and 3 and above name dictionary phrases. Codes start 2 bits
// wide and widen by one bit whenever the dictionary outgrows the width. A value's bits go lowest
// first; each character of the alphabet carries six of them, highest first.
'use strict';

const Lz = (() => {
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-';
  const BITS = 6;
  const LITERAL8 = 0;
  const LITERAL16 = 1;
  const END = 2;

  // The width of the codes: it grows by one bit whenever the dictionary outgrows it, which each
  // side tells by counting down the entries it adds.
  function codeWidth(width, untilWider) {
    return {
      width,
      added() {
        if (--untilWider === 0) {
          untilWider = 2 ** this.width;
          this.width++;
        }
      },
    };
  }

  function compress(text) {
    const chars = [];
    let pending = 0;  // bits of the character being filled
    let filled = 0;
    const put = (value, count) => {
      for (let i = 0; i < count; i++) {
        pending = (pending << 1) | ((value >> i) & 1);
        if (++filled === BITS) {
          chars.push(ALPHABET[pending]);
          pending = 0;
          filled = 0;
        }
      }
    };

    const codes = new Map();      // phrase -> code
    const unwritten = new Set();  // units that have a code but were never sent as literals
    let nextCode = 3;
    const size = codeWidth(2, 2);
    const send = (phrase) => {
      if (unwritten.has(phrase)) {
        // A unit's first use spells it out; the code it was given stands for it from then on.
        const unit = phrase.charCodeAt(0);
        const wide = unit > 0xff;
        put(wide ? LITERAL16 : LITERAL8, size.width);
        put(unit, wide ? 16 : 8);
        size.added();
        unwritten.delete(phrase);
      } else {
        put(codes.get(phrase), size.width);
      }
      size.added();
    };

    let phrase = '';
    for (let i = 0; i < text.length; i++) {
      const unit = text.charAt(i);
      if (!codes.has(unit)) {
        codes.set(unit, nextCode++);
        unwritten.add(unit);
      }
      const longer = phrase + unit;
      if (codes.has(longer)) {
        phrase = longer;
        continue;
      }
      send(phrase);
      codes.set(longer, nextCode++);
      phrase = unit;
    }
    if (phrase !== '') send(phrase);
    put(END, size.width);
    // The last character is padded with zero bits; a stream that ends on a character boundary
    // still gets one more, all zero, as every encoder of this form writes it.
    chars.push(ALPHABET[pending << (BITS - filled)]);
    return chars.join('');
  }

  function decompress(encoded) {
    if (typeof encoded !== 'string' || encoded === '') return null;
    const values = [];
    for (const ch of encoded) {
      // "$" pads; a blank is the "+" that form decoding of a URL turned into one.
      const value = ch === '$' ? 0 : ALPHABET.indexOf(ch === ' ' ? '+' : ch);
      if (value < 0) return null;
      values.push(value);
    }
    let next = 0;
    let current = 0;
    let left = 0;
    const take = (count) => {
      let value = 0;
      for (let i = 0; i < count; i++) {
        if (left === 0) {
          current = next < values.length ? values[next] : 0;
          next++;
          left = BITS;
        }
        left--;
        value |= ((current >> left) & 1) << i;
      }
      return value;
    };
    const exhausted = () => next > values.length || (next === values.length && left === 0);

    const phrases = ['', '', ''];
    const size = codeWidth(3, 4);
    const literal = (code) => String.fromCharCode(take(code === LITERAL8 ? 8 : 16));

    let code = take(2);
    if (code === END) return '';
    if (code !== LITERAL8 && code !== LITERAL16) return null;
    let previous = literal(code);
    phrases.push(previous);
    const out = [previous];
    for (;;) {
      if (exhausted()) return null;
      code = take(size.width);
      if (code === END) return out.join('');
      let phrase;
      if (code === LITERAL8 || code === LITERAL16) {
        phrase = literal(code);
        phrases.push(phrase);
        size.added();
      } else if (code < phrases.length) {
        phrase = phrases[code];
      } else if (code === phrases.length) {
        phrase = previous + previous.charAt(0);
      } else {
        return null;
      }
      out.push(phrase);
      phrases.push(previous + phrase.charAt(0));
      size.added();
      previous = phrase;
    }
  }

  return Object.freeze({compress, decompress});
})();
