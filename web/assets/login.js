// SPDX-License-Identifier: Apache-2.0
// Says why the last login did not succeed, from the address the server sent
// the browser back to.
'use strict';

(function () {
    const q = new URLSearchParams(window.location.search);
    const message = document.getElementById('message');
    const wait = parseInt(q.get('wait') || '', 10);
    if (wait > 0)
        message.textContent = 'Too many failed logins from this address: try again in ' + wait + ' s.';
    else if (q.get('failed') === 'origin')
        message.textContent = 'The login did not come from this server\'s page.';
    else if (q.get('failed'))
        message.textContent = 'Wrong name or password.';
})();
