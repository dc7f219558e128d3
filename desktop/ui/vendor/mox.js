// Placeholder for the MOX character: draws a still face into a stage element.
(function () {
  "use strict";
  function mount(stage) {
    var face = document.createElement("div");
    face.className = "mox-face";
    ["mox-eye", "mox-eye", "mox-mouth"].forEach(function (part) {
      var el = document.createElement("span");
      el.className = part;
      face.appendChild(el);
    });
    stage.appendChild(face);
    return face;
  }
  window.MoxCharacter = { mount: mount };
})();
