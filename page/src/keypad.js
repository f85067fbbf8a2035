// The twelve keys in display order, three to a row. "+" under "0" is a
// caption only: the key dials "0".
export const keypadKeys = Object.freeze([
  { key: '1', sub: null },
  { key: '2', sub: 'ABC' },
  { key: '3', sub: 'DEF' },
  { key: '4', sub: 'GHI' },
  { key: '5', sub: 'JKL' },
  { key: '6', sub: 'MNO' },
  { key: '7', sub: 'PQRS' },
  { key: '8', sub: 'TUV' },
  { key: '9', sub: 'WXYZ' },
  { key: '*', sub: null },
  { key: '0', sub: '+' },
  { key: '#', sub: null },
])

