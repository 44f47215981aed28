console.log("<ok>");
