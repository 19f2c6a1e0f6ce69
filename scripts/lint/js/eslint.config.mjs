// ESLint over every JavaScript file of the tree (scripts/check-format.sh runs it from the
// repository's root): the page, its tools, the browser tests and the benchmarks' scripts.
// ESLint's own recommended rules and nothing from elsewhere; what follows adds the house's.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['**/node_modules/**', 'build/**', 'tests/e2e/screenshots/**'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module' },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // An unused catch binding is how the page says "this failure changes nothing".
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
  // The page runs in the browser (the program's window or any browser in demo mode).
  {
    files: ['cmd/gui/frontend/**/*.js', 'internal/shell/testdata/page/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  // Page state has one writer: page/store.js. Everything else reads `S` and calls the store's
  // setters, so a change of state can be found by its setter's name.
  {
    files: ['cmd/gui/frontend/**/*.js'],
    ignores: ['cmd/gui/frontend/page/store.js'],
    rules: {
      'no-restricted-syntax': ['error',
        { selector: 'AssignmentExpression[left.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'AssignmentExpression[left.object.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'AssignmentExpression[left.object.object.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'UpdateExpression[argument.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'UpdateExpression[argument.object.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'UnaryExpression[operator="delete"][argument.object.object.name="S"]', message: 'page state changes only through page/store.js' },
        { selector: 'CallExpression[callee.object.object.name="S"][callee.property.name=/^(push|pop|shift|unshift|splice|sort|reverse|fill)$/]', message: 'page state changes only through page/store.js' },
      ],
    },
  },
  // Node scripts: the tests' runner and fixtures, the asset tools, the benchmarks' drivers.
  // Browser tests also hand functions to the page (page.evaluate), which run there.
  {
    files: ['**/*.mjs'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ['tests/e2e/**/*.mjs', 'bench/**/*.mjs', 'cmd/gui/frontend/tools/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
